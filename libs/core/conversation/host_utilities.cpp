/*
 * Makes identifiers and sequence numbers, joins texts, tests paths and sets up control relays. The
 * only state kept here is the sequence counter, which lives as long as the process. A relay's
 * state belongs to the relay and its copies through shared pointers.
 */
#include "core/conversation/host_utilities.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <span>

#include "base/text.h"

namespace olva::core::conversation {

std::string random_hex_id() {
  std::array<std::uint8_t, 8> bytes{};
  std::size_t got = 0;
  // `getrandom` may deliver fewer bytes than asked for, so the loop continues behind those already
  // there. A call interrupted by a signal is simply repeated.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without the system's generator there is no safe identifier to give.
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  return base::to_hex(bytes);
}

std::uint64_t next_sequence_number() {
  // The initializer runs once, on the first call, even when threads race for it. A clock reading 5
  // ms after 1970 would start at 5000; one before 1970 starts at 0, as a negative value would
  // wrap.
  static std::atomic<std::uint64_t> counter = [] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms) * 1000;
  }();
  // Returns the value before the addition, so the first caller gets the starting number itself.
  return counter.fetch_add(1);
}

std::string join_with_blank_lines(std::vector<std::string> texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += "\n\n";
    out += texts[i];
  }
  return out;
}

std::optional<std::filesystem::path> keep_if_existing_file(std::filesystem::path candidate) {
  std::error_code ec;
  auto status = std::filesystem::status(candidate, ec);
  // `status` follows links, so a link to a folder is refused and a dangling one counts as missing.
  // Errors also give none instead of throwing. Anything else that exists passes, not just regular
  // files.
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return std::nullopt;
  return candidate;
}

namespace {
template <class Message>
ControlRelay<Message> new_control_relay(typename ControlRelay<Message>::Wrap wrap) {
  // Nobody listens yet: the receiving side made with the signal is dropped at once.
  auto [sender, receiver] = base::async::watch::channel<std::uint64_t>(0);
  // The order follows the fields of `ControlRelay`. Lock, tables and signal are shared pointers,
  // so copying a relay never splits its state.
  return {std::make_shared<std::mutex>(), std::make_shared<typename ControlRelay<Message>::Tables>(),
          std::make_shared<base::async::watch::Sender<std::uint64_t>>(std::move(sender)), std::move(wrap)};
}
}  // namespace

AppControlRelay new_app_control_relay() {
  return new_control_relay<pane::protocol::app_control::Message>([](pane::protocol::app_control::Message message) -> pane::protocol::Response {
    return pane::protocol::response::AppControl{std::move(message)};
  });
}

BrowserControlRelay new_browser_control_relay() {
  return new_control_relay<pane::protocol::browser_control::Message>([](pane::protocol::browser_control::Message message) -> pane::protocol::Response {
    return pane::protocol::response::BrowserControl{std::move(message)};
  });
}

}  // namespace olva::core::conversation
