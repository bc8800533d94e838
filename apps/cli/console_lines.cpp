/*
 * Turns the bytes of a descriptor into trimmed lines on a channel. A line may span several reads,
 * so its text is kept between them until a line break sends it. The blocking loop runs on a
 * detached thread that owns the sender, while the caller holds the receiver.
 */
#include "cli/console_lines.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/text.h"

namespace olva::cli {

void read_console_lines(int fd, base::async::mpsc::Sender<std::string> lines) {
  std::string line;
  bool over = false;  // past the limit: the rest of this line is dropped
  char buf[4096];
  auto send = [&]() -> bool {
    bool sent = lines.try_send(std::string(base::trim_unicode_space(line))).has_value();
    line.clear();
    over = false;
    return sent;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        // A failed send means nobody will take further lines, so the thread ends.
        if (!send()) return;
      } else if (line.size() < kConsoleLineLimit) {
        line.push_back(buf[i]);
      } else {
        over = true;
      }
    }
  }
  // A last line without its line break still counts.
  if (!line.empty() || over) (void)send();
}

base::async::mpsc::Receiver<std::string> start_console_line_reader() {
  auto [tx, rx] = base::async::mpsc::unbounded_channel<std::string>();
  std::thread(read_console_lines, 0, std::move(tx)).detach();
  return std::move(rx);
}

}  // namespace olva::cli
