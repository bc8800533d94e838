/*
 * Turns the socket files on disk into an ordered list of live panes. list_running_panes gathers
 * paths from the session's folder and the top folder, hands them to probe_endpoints and sorts what
 * comes back. There a bounded set of workers shares one path list and an atomic index, runs
 * probe_endpoint on each path and sends the outcome through a channel to a single collector. A
 * failed probe ends as an empty result, and the failure that shows nobody is listening also
 * deletes the file.
 */
#include "core/pane/channel/discovery.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>

#include "base/async/mpsc.h"
#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/text.h"
#include "core/pane/channel/link.h"

namespace olva::core::pane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = protocol;
using base::async::Task;

bool is_endpoint_file_name(std::string_view name) {
  auto dot = name.rfind('.');
  // "a.b.sock" splits at index 3 and goes on to the comparison, while ".sock" has its only dot at
  // 0 and stops here. Past this check dot + 1 is at most the size of the name, so substr cannot
  // throw, even for "a.".
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "sock";
}

std::vector<fs::path> list_endpoint_files(const fs::path& folder) {
  std::vector<fs::path> out;
  // The error_code overloads make a missing or unreadable folder an empty list instead of an
  // exception, which lets callers pass a session folder that was never created.
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  while (it != end) {
    if (is_endpoint_file_name(it->path().filename().native())) out.push_back(it->path());
    it.increment(ec);
    if (ec) break;  // what was found so far counts
  }
  return out;
}

namespace {

// Each failing step ends the coroutine with its own error. The error's kind must reach
// probe_endpoint unchanged, as the choice to delete the file rests on it.
Task<std::expected<ListedPane, PaneSessionError>> describe_endpoint(fs::path endpoint) {
  auto connection = OLVA_CO_TRY(co_await connect_local_pane(endpoint));
  OLVA_CO_TRY(co_await write_pane_line(connection, proto::request::Describe{}));
  auto answer = OLVA_CO_TRY(co_await read_link_response(connection));
  co_return listed_pane_from_answer(std::move(answer));
}

/// Sorts stably by pane id (byte order) and keeps the first of each id.
template <class T, class Id>
void order_by_pane_id(std::vector<T>& items, Id id) {
  // std::unique merges only neighbours, so the sort has to come first, and it must be stable for
  // the first given to win: ids b, a, b become a, b, b, and the later b is erased.
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return id(a) < id(b); });
  auto last = std::unique(items.begin(), items.end(), [&](const T& a, const T& b) { return id(a) == id(b); });
  items.erase(last, items.end());
}

}  // namespace

// The lambda spells out its reference return type so that no id is copied during sorting. The
// result points into the pane and is valid only while that pane lives and is not changed.
const std::string& listed_pane_id(const ListedPane& pane) {
  return std::visit([](const auto& summary) -> const std::string& { return summary.id; },
                    static_cast<const ListedPane::variant&>(pane));
}

std::expected<ListedPane, PaneSessionError> listed_pane_from_answer(std::optional<proto::Response> answer) {
  if (!answer) return std::unexpected(PaneSessionError::closed());
  namespace r = proto::response;
  if (auto* a = std::get_if<r::Attached>(&*answer)) return ListedPane{std::move(a->session)};
  if (auto* a = std::get_if<r::BrowserAttached>(&*answer)) return ListedPane{std::move(a->browser)};
  if (auto* a = std::get_if<r::MachineAttached>(&*answer)) return ListedPane{std::move(a->machine)};
  if (auto* a = std::get_if<r::FilesAttached>(&*answer)) return ListedPane{std::move(a->files)};
  if (auto* a = std::get_if<r::RemoteAttached>(&*answer)) return ListedPane{std::move(a->remote)};
  if (auto* e = std::get_if<r::Error>(&*answer)) return std::unexpected(PaneSessionError::said(std::move(e->message)));
  // An answer of another kind is reported like an ended stream, so probe_endpoint lists no pane
  // for it but leaves the endpoint file alone.
  return std::unexpected(PaneSessionError::closed());
}

std::vector<ListedPane> finish_pane_listing(std::vector<PaneListingEntry> entries) {
  std::vector<ListedPane> panes;
  panes.reserve(entries.size());
  for (auto& e : entries) panes.push_back(std::move(e.pane));
  // std::string compares as unsigned bytes, so UTF-8 ids sort by their bytes.
  order_by_pane_id(panes, [](const ListedPane& p) -> const std::string& { return listed_pane_id(p); });
  return panes;
}

// Answers from probe_endpoints arrive in finishing order, so when two endpoints report the same
// id, the one that finished first is kept.
std::vector<PaneDescription> order_running_panes(std::vector<PaneDescription> found) {
  order_by_pane_id(found, [](const PaneDescription& d) -> const std::string& { return listed_pane_id(d.pane); });
  return found;
}

Task<std::optional<PaneDescription>> probe_endpoint(fs::path endpoint, std::chrono::milliseconds limit) {
  // The path is passed as a copy because it is needed again below, for the description or for the
  // removal.
  auto limited = co_await base::async::with_timeout(limit, describe_endpoint(endpoint));
  if (!limited) co_return std::nullopt;  // no answer in time: the endpoint is kept
  auto& outcome = *limited;
  if (outcome) co_return PaneDescription{endpoint, std::move(*outcome)};
  // Only this kind deletes the file. A timeout, a closed stream or an error answer may come from a
  // server that is still running.
  if (outcome.error().kind == PaneSessionError::Kind::not_running) {
    // Nobody listens: the endpoint was left by a server that ended.
    auto remove = [](const fs::path& p) {
      std::error_code ec;
      fs::remove(p, ec);
      return 0;
    };
    co_await base::async::blocking(remove, endpoint);
  }
  co_return std::nullopt;
}

Task<std::vector<PaneDescription>> probe_endpoints(std::vector<fs::path> endpoints, std::chrono::milliseconds limit) {
  struct Shared {
    std::vector<fs::path> endpoints;
    std::atomic<std::size_t> next = 0;  // the workers run on strands of their own
  };
  Shared shared{std::move(endpoints)};
  auto [tx, rx] = base::async::mpsc::unbounded_channel<std::optional<PaneDescription>>();
  // The worker captures nothing and takes what it needs as parameters: a coroutine's parameters
  // are kept in its frame, while captures would stay in the lambda object.
  auto worker = [](Shared& s, base::async::mpsc::Sender<std::optional<PaneDescription>> out,
                   std::chrono::milliseconds lim) -> Task<void> {
    // fetch_add gives each index to exactly one worker. With 20 paths and 16 workers the counter
    // ends at 36, as each worker takes one index past the end before it stops.
    for (std::size_t i; (i = s.next.fetch_add(1)) < s.endpoints.size();) {
      auto result = co_await probe_endpoint(s.endpoints[i], lim);
      (void)co_await out.send(std::move(result));
    }
  };
  // The workers use this frame's list: the scope ends them before it goes.
  co_return co_await base::async::with_task_scope([&](base::async::TaskScope& workers) -> Task<std::vector<PaneDescription>> {
    std::size_t count = std::min(kProbesAtOnce, shared.endpoints.size());
    for (std::size_t i = 0; i < count; ++i) workers.spawn(worker(shared, tx, limit));
    // recv reports the end only when no sender is left. Keeping this one would leave the loop
    // below waiting forever after the last worker is done. With no endpoints there are no workers,
    // and the loop ends at once.
    tx = base::async::mpsc::unbounded_channel<std::optional<PaneDescription>>().first;  // drop ours
    std::vector<PaneDescription> found;
    while (auto next = co_await rx.recv()) {
      if (*next) found.push_back(std::move(**next));
    }
    co_return found;
  });
}

Task<std::vector<PaneDescription>> list_running_panes(fs::path panes_folder, std::string session) {
  auto files = co_await base::async::blocking(&list_endpoint_files, panes_folder / session);
  auto top = co_await base::async::blocking(&list_endpoint_files, panes_folder);
  for (auto& path : top) {
    if (base::valid_utf8(path.filename().native()).starts_with("local-")) files.push_back(std::move(path));
  }
  // With the default limit, 40 silent endpoints are waited for in groups of 16, 16 and 8, about 15
  // seconds in all.
  co_return order_running_panes(co_await probe_endpoints(std::move(files)));
}

}  // namespace olva::core::pane
