#pragma once
// The command terminals of one agent connection: plain child processes (no shell, no pseudo-
// terminal) with standard input from the null device and both outputs captured into one text,
// bounded by a byte limit. Each command leads its own process group, and stopping, releasing or
// dropping a terminal ends the whole group, so nothing a command started outlives it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/json/value.h"
#include "core/acp/agent_events.h"
#include "core/acp/terminal_lines.h"

namespace olva::core::acp {

/// The output limit when a create request gives none.
inline constexpr std::uint64_t kDefaultTerminalOutputLimit = 1'048'576;

/// What `terminal/create` asks to run.
struct TerminalCommand {
  std::optional<std::uint64_t> output_byte_limit;
  std::string command;
  std::vector<std::string> args;
  /// Applied in order over this process's environment; a later pair wins.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
};

/// What is known of one terminal at a moment.
struct TerminalSnapshot {
  std::string output;
  std::vector<base::json::Value> extra;
  std::optional<TerminalExitStatus> exit;
  bool truncated = false;
  /// Hyperlinks of `output`; only commands in a pseudo-terminal have them.
  std::vector<TerminalLink> links;
};

/// Why a terminal operation failed; text() is what the agent is told.
struct TerminalError {
  enum class Kind { no_terminal, could_not_run, takes_no_typing };
  Kind kind = Kind::no_terminal;
  std::string id;       // no_terminal, takes_no_typing
  std::string command;  // could_not_run
  std::string error;    // could_not_run
  [[nodiscard]] std::string text() const;
};

/// Told of every change of a terminal's output (at most every 50 ms) and of its exit.
using TerminalObserver = std::function<void(const std::string& id, const TerminalSnapshot& snapshot)>;

class TerminalRegistry {
 public:
  /// Terminals run on `ex`; `observer` is called from their run tasks.
  TerminalRegistry(base::async::Executor ex, TerminalObserver observer);
  /// Ends every terminal still running.
  ~TerminalRegistry();
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;

  /// Starts the command as "term-<n>"; a failed start still uses up n.
  std::expected<std::string, TerminalError> create(TerminalCommand command);
  /// Starts the command in a pseudo-terminal of 40 rows by 100 columns; its output is what it has
  /// drawn (screen lines, with links) and it takes typing. Numbered as create() is.
  std::expected<std::string, TerminalError> create_in_pty(TerminalCommand command);
  /// Sends input to a command in a pseudo-terminal: `as_text` input is what a person typed or
  /// pasted (line breaks become returns, escapes are removed, bracketed when the program asked for
  /// it), else raw bytes. A command with pipes takes no typing.
  std::expected<void, TerminalError> type(const std::string& id, std::string_view data, bool as_text);
  /// The output retained so far; never waits.
  std::expected<TerminalSnapshot, TerminalError> output(const std::string& id) const;
  /// Waits for the command's exit (at once when it has ended) and gives its status.
  base::async::Task<std::expected<TerminalExitStatus, TerminalError>> wait_for_exit(std::string id) const;
  /// Asks the terminal to stop: `hard` ends its process group with SIGKILL, else SIGINT. The
  /// terminal stays registered; stopping one that has ended succeeds.
  std::expected<void, TerminalError> signal(const std::string& id, bool hard);
  /// Forgets the terminal and ends whatever still runs of it.
  std::expected<void, TerminalError> release(const std::string& id);

  struct Terminal;

 private:
  std::shared_ptr<Terminal> find(const std::string& id) const;

  base::async::Executor ex_;
  TerminalObserver observer_;
  std::atomic<std::uint64_t> next_{1};
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Terminal>> terminals_;
  base::async::TaskSet tasks_;  // last: its tasks end before the members they use
};

/// Appends one piece of output (already UTF-8) and keeps at most `limit` bytes of the text, cut
/// forward to a character boundary; `head` is where the retained text starts in `buffer`.
void append_bounded(std::string& buffer, std::size_t& head, bool& truncated, std::string_view piece,
                    std::uint64_t limit);

}  // namespace olva::core::acp
