#pragma once
// One command run of a TerminalRegistry, shared by its registry entry, its run task and its
// readers; the pipe and pseudo-terminal starts both build on it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/child.h"
#include "base/async/mpsc.h"
#include "base/async/watch.h"
#include "core/acp/terminal_lines.h"
#include "core/acp/terminal_registry.h"

namespace olva::core::acp {

struct TerminalRegistry::Terminal {
  std::mutex mutex;
  std::string buffer;
  std::size_t head = 0;
  bool truncated = false;
  bool changed = false;
  std::optional<TerminalExitStatus> exit;
  std::uint64_t limit = kDefaultTerminalOutputLimit;
  std::optional<base::async::mpsc::Sender<bool>> control;  // gone once released
  std::optional<base::async::watch::Receiver<bool>> exited;
  /// Commands in a pseudo-terminal: what they have drawn, and the queue of their input.
  std::unique_ptr<TerminalLines> screen;
  std::optional<base::async::mpsc::Sender<std::string>> input;

  TerminalSnapshot snapshot();
};

/// The run task: reports while the command runs, records its exit once its output is in, then
/// passes stop requests on until the run is released. `screen_pipe` is a pseudo-terminal's master.
base::async::Task<void> run_terminal(std::string id, base::async::Child child,
                                     std::optional<base::async::Child::Pipe> screen_pipe,
                                     std::shared_ptr<TerminalRegistry::Terminal> terminal,
                                     base::async::mpsc::Receiver<bool> control,
                                     base::async::watch::Sender<bool> exited, TerminalObserver observer);

/// Feeds what a pseudo-terminal's master gives to the run's screen until the terminal closes.
base::async::Task<void> read_screen(base::async::Child::Pipe master, std::string id,
                                    std::shared_ptr<TerminalRegistry::Terminal> terminal);

}  // namespace olva::core::acp
