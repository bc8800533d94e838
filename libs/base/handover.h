#pragma once
// The process-wide mark that this process's pane has been handed on to another process.

#include <atomic>

namespace olva::base {

/// Set by the pane server when it accepts a `quit` marked replaced or a `repoint`, never cleared;
/// the console's top-level run reads it once after its command and then holds instead of ending.
/// Relaxed ordering suffices: it only goes from false to true and is read after the command ended.
inline std::atomic<bool> pane_handed_over{false};

}  // namespace olva::base
