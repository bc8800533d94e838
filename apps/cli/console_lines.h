#pragma once
// Lines typed (or piped) on standard input for the console's connection input, read on a plain
// thread so the asynchronous side keeps running while a read blocks.

#include <cstddef>
#include <string>

#include "base/async/mpsc.h"

namespace olva::cli {

/// The longest line kept; the rest of a longer line is dropped.
inline constexpr std::size_t kConsoleLineLimit = 1u << 20;

/// Reads `fd` line by line and sends each line with the white space at both ends trimmed (an
/// empty line as ""), until the end of input, a read failure or a closed receiver. Dropping the
/// sender when it ends closes the channel.
void read_console_lines(int fd, base::async::mpsc::Sender<std::string> lines);

/// Starts `read_console_lines` on standard input on a thread of its own, never joined, and gives
/// the receiving end.
base::async::mpsc::Receiver<std::string> start_console_line_reader();

}  // namespace olva::cli
