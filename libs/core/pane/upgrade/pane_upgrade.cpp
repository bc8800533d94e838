/*
 * Moves running panes to another Olva executable, either one given pane or the qualifying chats
 * under a panes folder. The single-pane path learns the kind, fills a PaneState from the first
 * answer to a Watch, and then splits: a chat is sent an Upgrade request, while a browser pane is
 * switched to a new command and polled until it answers as the same kind. The sweep lists and
 * probes endpoints, keeps the chats that session_can_upgrade accepts, and asks them side by side.
 * Only the single-pane path runs the executable first to check its version.
 */
#include "core/pane/upgrade/pane_upgrade.h"

#include <algorithm>
#include <map>

#include "base/async/child.h"
#include "base/async/mpsc.h"
#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/log/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/version.h"
#include "core/common/relay.h"
#include "core/pane/channel/discovery.h"
#include "core/pane/protocol/response_lines.h"
#include "core/pane/upgrade/pane_reach.h"
#include "core/pane/upgrade/session/terminal_session.h"
#include "core/pane/upgrade/switch_pane.h"

namespace olva::core::pane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = protocol;
using base::ErrorKind;
using base::async::Task;

// The type of the answer decides the kind; only BrowserAttached needs a look inside, where desktop
// separates a remote desktop from a browser. Answers such as Ok or Dropped give none.
std::optional<protocol::PaneKind> pane_kind_of_answer(const proto::Response& answer) {
  if (std::holds_alternative<proto::response::Attached>(answer)) return protocol::PaneKind::chat;
  if (const auto* b = std::get_if<proto::response::BrowserAttached>(&answer))
    return b->browser.desktop ? protocol::PaneKind::remote_desktop : protocol::PaneKind::browser;
  if (std::holds_alternative<proto::response::MachineAttached>(answer)) return protocol::PaneKind::machine;
  if (std::holds_alternative<proto::response::FilesAttached>(answer)) return protocol::PaneKind::files;
  if (std::holds_alternative<proto::response::RemoteAttached>(answer)) return protocol::PaneKind::mirror;
  return std::nullopt;
}

Task<std::expected<std::optional<protocol::PaneKind>, PaneSessionError>> describe_pane_kind(
    std::string pane_id, std::optional<std::string> machine) {
  auto answer =
      OLVA_CO_TRY(co_await connect_content_link(proto::request::Describe{}, std::move(pane_id), std::move(machine)));
  // An answer of no known kind is a success holding nullopt, distinct from a link failure, so that
  // callers can word the two differently.
  co_return pane_kind_of_answer(answer);
}

bool session_can_upgrade(const proto::Summary& session) {
  // A version that does not parse disqualifies the session, and testing that first keeps such text
  // away from the comparison.
  return session.can_upgrade && !session.via && parse_version_text(session.version) &&
         older_than_this_build(session.version);
}

// A replica that holds no session does not qualify.
bool session_can_upgrade(const PaneState& replica) { return replica.session && session_can_upgrade(*replica.session); }

std::optional<std::vector<std::string>> browser_restart_arguments(const PaneState& view, protocol::PaneKind kind) {
  // The empty result also acts as a refusal: upgrade_pane_in_place stops there for panes that
  // cannot be reopened from arguments alone. A browser at page P through machine m gives
  // {"browser", P, "--remote", "m"}; without via only the first two remain.
  if (kind != protocol::PaneKind::browser || !view.browser || view.browser->app) return std::nullopt;
  std::vector<std::string> out{"browser", view.browser->url};
  if (view.browser->via) {
    out.push_back("--remote");
    out.push_back(*view.browser->via);
  }
  return out;
}

Task<base::Result<std::string>> check_replacement_binary(fs::path executable) {
  auto child = base::async::Command(executable.string())
                   .arg("--version")
                   .set_stdin(base::async::Stdio::null)
                   .set_stdout(base::async::Stdio::pipe)
                   .set_stderr(base::async::Stdio::null)
                   .spawn();
  if (!child) co_return base::fail(std::move(child).error().context("The replacement Olva could not start"));
  auto ended = co_await base::async::with_timeout(std::chrono::seconds(10), child->wait_with_output(64 * 1024));
  // The child is killed whenever the wait gives no result, so that a hanging executable is not
  // left running. A failure of the kill itself is ignored.
  if (!ended) (void)child->kill();
  const std::string silent = "The replacement Olva did not answer its version check.";
  if (!ended) co_return base::fail(ErrorKind::timed_out, silent);
  if (!ended->status.success()) co_return base::fail(ErrorKind::other, silent);
  std::string_view first = ended->stdout_text;
  first = first.substr(0, first.find('\n'));
  first = base::trim_unicode_space(first);
  // The version is the last word of the first line: "olva 1.2.3" gives "1.2.3", and a line of one
  // word is taken whole. As the line is already trimmed, the result is empty only when that line
  // was blank.
  auto space = first.find_last_of(" \t");
  std::string_view version = space == std::string_view::npos ? first : first.substr(space + 1);
  if (version.empty()) co_return base::fail(ErrorKind::parse, silent);
  co_return std::string(version);
}

Task<base::Result<std::string>> locate_upgrade_runtime(std::optional<std::string> machine) {
  if (machine) co_return base::fail(ErrorKind::unavailable, machine_unreachable_text(*machine));
  auto found = relay::locate_local_runtime();
  if (!found)
    co_return base::fail(ErrorKind::not_found, "The updated Olva runtime is not ready yet. Try again shortly.");
  std::string version = OLVA_CO_TRY(co_await check_replacement_binary(*found));
  // The match must be exact. An older or a newer runtime is refused alike, so a pane is not moved
  // to a version other than this one.
  if (version != base::kVersion)
    co_return base::fail(
        ErrorKind::unavailable,
        "The installed Olva runtime does not match this app yet. Update it before upgrading the pane.");
  co_return base::valid_utf8(found->native());
}

// last_error is shared because the caller reads it after the time limit has ended this coroutine.
// It must not be null.
Task<base::Result<void>> wait_for_pane_kind(std::string pane_id, std::optional<std::string> machine,
                                            protocol::PaneKind expected,
                                            std::shared_ptr<std::optional<std::string>> last_error) {
  for (;;) {
    auto answer = co_await connect_content_link(proto::request::Describe{}, pane_id, machine);
    if (answer) {
      auto kind = pane_kind_of_answer(*answer);
      // An unrecognized kind is nullopt, which never equals the expected one, so it falls through
      // to the last failure below.
      if (kind == expected) co_return base::Result<void>{};
      if (kind) co_return base::fail(ErrorKind::other, "The pane started as " + std::string(pane_kind_name(*kind)));
      co_return base::fail(ErrorKind::other, "The replacement pane has an unrecognized kind");
    }
    // Finding nothing there is the normal gap during a restart, so it wipes an earlier error. What
    // is left at the time limit is therefore the failure of the latest finished try, or nothing.
    if (answer.error().kind == PaneSessionError::Kind::not_running) last_error->reset();
    else *last_error = answer.error().to_string();
    co_await base::async::sleep(std::chrono::milliseconds(40));
  }
}

namespace {

// Both parts come from the same JSON line, so they are handed on together.
struct FirstAnswer {
  proto::PaneGreeting greeting;
  proto::Response answer;
};

// The first answer line of a connection, with the greeting keys it carries.
Task<base::Result<FirstAnswer>> read_first_answer(LinkConnection& connection) {
  // Text that is not JSON and JSON that is not a known response are both reported as incompatible.
  auto incompatible = [](const base::Error& e) { return to_base_error(PaneSessionError::incompatible(e.to_string())); };
  for (;;) {
    auto line = OLVA_CO_TRY_MAP(co_await read_pane_line(connection), to_base_error);
    // The end of the stream before any answer is an error here, while blank lines are merely
    // skipped.
    if (!line) co_return base::fail(ErrorKind::closed, "The pane closed before answering the upgrade check");
    if (base::trim_unicode_space(*line).empty()) continue;
    auto value = OLVA_CO_TRY_MAP(base::json::parse(*line), incompatible);
    auto answer = OLVA_CO_TRY_MAP(proto::read_response_value(value), incompatible);
    FirstAnswer out{proto::read_greeting(value), std::move(answer)};
    co_return out;
  }
}

// What the pane's terminal shows, for a pane where nothing answers after a restart.
Task<std::string> nothing_answers(std::string pane_id, std::optional<std::string> machine) {
  // Each step that fails, and a terminal holding only white space, gives this same sentence, so
  // the caller has a text to show in any case.
  const std::string blank = "Nothing answers in this pane, and its terminal shows nothing.";
  auto client = co_await terminal_client_for_machine(machine);
  if (!client) co_return blank;
  auto pane = co_await read_session_pane(**client, pane_id);
  if (!pane) co_return blank;
  auto text = co_await read_terminal(**client, pane->terminal, std::nullopt);
  if (!text) co_return blank;
  std::string_view shown = base::trim_unicode_space(*text);
  if (shown.empty()) co_return blank;
  co_return "Nothing answers in this pane. Its terminal shows: " + std::string(shown);
}

}  // namespace

Task<base::Result<void>> upgrade_pane_in_place(std::string pane_id, std::optional<std::string> machine, bool restart) {
  auto described = OLVA_CO_TRY_MAP(co_await describe_pane_kind(pane_id, machine), to_base_error);
  if (!described) co_return base::fail(ErrorKind::invalid_input, "This pane cannot be upgraded in place");
  protocol::PaneKind kind = *described;

  PaneState view;
  {
    // The connection lives only in this block, so it is gone before the pane is asked to upgrade
    // or is switched.
    auto connection = OLVA_CO_TRY_MAP(co_await connect_to_pane(pane_id, machine), to_base_error);
    proto::request::Watch watch;
    // Only the first answer is read, and nothing below uses entries of the window, so zero of them
    // are requested.
    watch.window = proto::window::Newest{0};
    OLVA_CO_TRY_MAP(co_await write_pane_line(connection, watch), to_base_error);
    auto first = OLVA_CO_TRY(co_await read_first_answer(connection));
    // An empty version text leaves server_version unset, which skips the check for a newer pane
    // further down.
    if (!first.greeting.olva_version.empty()) view.server_version = first.greeting.olva_version;
    view.server_machine = first.greeting.olva_machine;
    OLVA_CO_TRY(apply_pane_response(view, std::move(first.answer)));
  }

  if (kind == protocol::PaneKind::chat) {
    // Has to come before the eligibility test: a chat already at this version is not older, and
    // would be refused instead of counting as done.
    if (view.session && view.session->version == base::kVersion) co_return base::Result<void>{};
    if (!session_can_upgrade(view))
      co_return base::fail(ErrorKind::invalid_input, "This chat does not support an automatic upgrade.");
    std::string executable = OLVA_CO_TRY(co_await locate_upgrade_runtime(machine));
    proto::Request upgrade = proto::request::Upgrade{executable};
    auto answer = co_await connect_content_link(std::move(upgrade), pane_id, machine);
    if (!answer) {
      // The pane's own refusal is its message alone.
      if (answer.error().kind == PaneSessionError::Kind::said)
        co_return base::fail(base_error_kind(answer.error()), answer.error().detail);
      co_return base::fail(to_base_error(answer.error()));
    }
    // Ok means that the pane accepted the request. Unlike the browser path, this one does not wait
    // for the replacement to answer.
    if (std::holds_alternative<proto::response::Ok>(*answer)) co_return base::Result<void>{};
    if (const auto* d = std::get_if<proto::response::Dropped>(&*answer))
      co_return base::fail(ErrorKind::closed, d->message);
    co_return base::fail(ErrorKind::other, "The chat did not acknowledge the upgrade");
  }

  // Chats have returned by now. For the other kinds this keeps the switch from replacing a newer
  // Olva with this older one; a pane that reported no version passes.
  if (view.server_version && is_newer_than_build(*view.server_version))
    co_return base::fail(ErrorKind::invalid_input, "This pane uses a newer Olva. Update this app first.");
  // Settled before the restart flag is looked at, so that nobody is asked to confirm a restart
  // that cannot be done.
  auto arguments = browser_restart_arguments(view, kind);
  if (!arguments)
    co_return base::fail(ErrorKind::invalid_input,
                         "This pane cannot be upgraded in place. Finish its work before reopening it.");
  if (!restart)
    co_return base::fail(
        ErrorKind::invalid_input,
        "Upgrading restarts this browser pane at its current page. Save your work first. Page history and unsaved "
        "form entries may be lost. Confirm with --restart.");
  // Found and checked before the switch, so that a missing or mismatched runtime leaves the
  // running page untouched.
  std::string executable = OLVA_CO_TRY(co_await locate_upgrade_runtime(machine));
  std::vector<std::string> command{executable};
  command.insert(command.end(), arguments->begin(), arguments->end());
  OLVA_CO_TRY(co_await switch_pane(pane_id, machine, std::move(command), kind, std::nullopt));

  auto last_error = std::make_shared<std::optional<std::string>>();
  // With 8 seconds and a pause of 40 ms between tries, the pane is asked at most about 200 times.
  auto back = co_await base::async::with_timeout(kUpgradeReturnLimit,
                                                  wait_for_pane_kind(pane_id, machine, kind, last_error));
  // The pane's own answer (success, or another kind, never timed_out) ends the wait; the time limit
  // goes on to what the pane shows.
  if (back || back.error().kind != ErrorKind::timed_out) co_return back;
  OLVA_WARN("olva_core::pane_client", "a pane did not become what it was switched to",
            {"kind", std::string(pane_kind_name(kind))}, {"pane", pane_id});
  // A recorded link failure explains more than the terminal would. Without one, the latest
  // finished try found nothing serving, so the terminal's text is the best clue. Both keep the
  // kind timed_out.
  if (*last_error) co_return base::fail(ErrorKind::timed_out, "The pane did not finish switching: " + **last_error);
  std::string shown = co_await nothing_answers(pane_id, machine);
  co_return base::fail(ErrorKind::timed_out, std::move(shown));
}

Task<std::string> request_session_upgrade(UpgradeCandidate pane, std::string executable) {
  proto::Request upgrade = proto::request::Upgrade{executable};
  auto answer = co_await ask_local_pane(std::move(upgrade), pane.endpoint);
  std::string outcome;
  if (!answer) {
    // A refusal in the pane's own words is shown bare; other link errors use their full text.
    outcome = answer.error().kind == PaneSessionError::Kind::said ? answer.error().detail : answer.error().to_string();
  } else if (std::holds_alternative<proto::response::Ok>(*answer)) {
    outcome = "carries on in this Olva once it is idle";
  } else if (const auto* d = std::get_if<proto::response::Dropped>(&*answer)) {
    outcome = d->message;
  } else {
    // An unexpected answer is written out whole, so that the report line shows what came back.
    outcome = "did not acknowledge the upgrade: " + proto::write_response(*answer);
  }
  // For a pane named "3" that accepts, the line reads "3: carries on in this Olva once it is
  // idle".
  co_return pane.name + ": " + outcome;
}

namespace {

std::vector<fs::path> list_session_endpoints(const fs::path& panes_folder) {
  // Names in order, so that the report lines come in the same order on every run.
  std::vector<fs::path> out = list_endpoint_files(panes_folder);
  std::sort(out.begin(), out.end());
  std::error_code ec;
  std::vector<fs::path> folders;
  // An error ends the walk but keeps the folders found so far; a panes folder that cannot be
  // opened adds none.
  for (fs::directory_iterator it(panes_folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that an entry whose type cannot be read is skipped without
    // stopping the walk.
    std::error_code kind;
    if (it->is_directory(kind)) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  // Endpoints directly in the panes folder come first, then those one level down, folder by
  // folder. Paths compare as text: local-7.sock, then s/10.sock, then s/2.sock.
  for (const auto& folder : folders) {
    auto found = list_endpoint_files(folder);
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

}  // namespace

Task<std::vector<std::string>> upgrade_sessions_in(fs::path panes_folder, std::string executable) {
  // Walking directories blocks, so it is handed to blocking() and not run in the coroutine itself.
  auto endpoints = co_await base::async::blocking(&list_session_endpoints, panes_folder);
  std::map<fs::path, std::size_t> order;
  // Remembers each endpoint's place in the listing, so the report does not depend on the order in
  // which probe results come back.
  for (std::size_t i = 0; i < endpoints.size(); ++i) order.emplace(endpoints[i], i);
  auto described = co_await probe_endpoints(endpoints);
  std::vector<std::pair<std::size_t, UpgradeCandidate>> kept;
  for (auto& pane : described) {
    const auto* attached = std::get_if<proto::response::Attached>(&pane.answer);
    // Anything but Attached is not a chat, and is left out of the report altogether.
    if (!attached || !session_can_upgrade(attached->session)) continue;
    std::string name = base::valid_utf8(pane.endpoint.stem().native());
    kept.emplace_back(order[pane.endpoint], UpgradeCandidate{std::move(name), pane.endpoint});
  }
  // Compares places only; UpgradeCandidate has no ordering of its own for a plain pair comparison
  // to use.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  auto [tx, rx] = base::async::mpsc::unbounded_channel<std::pair<std::size_t, std::string>>();
  // Captures nothing and takes its arguments by value, so that each running ask owns what it uses,
  // including its own sender.
  auto ask = [](std::size_t index, UpgradeCandidate pane, std::string exe,
                base::async::mpsc::Sender<std::pair<std::size_t, std::string>> out) -> Task<void> {
    std::string line = co_await request_session_upgrade(std::move(pane), std::move(exe));
    (void)out.try_send(std::make_pair(index, std::move(line)));
  };
  // The asks end with this call, whether it completes or is cancelled.
  co_return co_await base::async::with_task_scope([&](base::async::TaskScope& asks) -> Task<std::vector<std::string>> {
    // The index is the position among the kept panes, not in the full listing: panes listed at
    // places 2 and 5 report as 0 and 1 and fill lines[0] and lines[1].
    for (std::size_t i = 0; i < kept.size(); ++i) asks.spawn(ask(i, kept[i].second, executable, tx));
    // The receive loop ends only when no sender is left. Each ask holds a copy, so once this one
    // is replaced the loop finishes with the last ask; otherwise it would wait forever.
    tx = base::async::mpsc::unbounded_channel<std::pair<std::size_t, std::string>>().first;  // drop ours
    // Sized in advance, because the answers arrive in any order and each goes straight to its own
    // slot.
    std::vector<std::string> lines(kept.size());
    while (auto next = co_await rx.recv()) lines[next->first] = std::move(next->second);
    co_return lines;
  });
}

Task<base::Result<std::vector<std::string>>> upgrade_local_sessions() {
  std::error_code ec;
  // On Linux this link names the program now running. The sweep hands out that very program, not
  // the runtime that locate_upgrade_runtime would find.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) co_return base::fail(ErrorKind::not_found, "Could not locate the running Olva executable");
  co_return co_await upgrade_sessions_in(base::panes_dir(), base::valid_utf8(self.native()));
}

}  // namespace olva::core::pane
