#include "cli/console_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace olva::cli {
namespace {

// What the reader sends for `input` written to a pipe and then closed.
std::vector<std::string> lines_of(const std::string& input) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // Written beside the reader: more than a pipe holds may be on its way.
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size();) {
      ssize_t n = ::write(p[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(p[1]);
  });
  auto [tx, rx] = base::async::mpsc::unbounded_channel<std::string>();
  read_console_lines(p[0], std::move(tx));
  writer.join();
  ::close(p[0]);
  std::vector<std::string> out;
  while (auto line = rx.try_recv()) out.push_back(std::move(*line));
  return out;
}

TEST(ConsoleLines, TrimmedLinesUntilTheEndOfInput) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"yes\n\nno\n", {"yes", "", "no"}},          // an empty line is sent, not skipped
      {"  \t \n", {""}},                            // spaces only: an empty text
      {"first\r\nsecond\r\n", {"first", "second"}},  // Windows line ends lose the carriage return
      {"last without a break", {"last without a break"}},
      {"", {}},
      {" \xe2\x80\x83token\xc2\xa0\n", {"token"}},  // Unicode white space goes too
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.input), c.lines) << c.input;

  // A line past the limit keeps its first part; the next line is read as usual.
  auto long_lines = lines_of(std::string(kConsoleLineLimit + 10, 'x') + "\nnext\n");
  ASSERT_EQ(long_lines.size(), 2u);
  EXPECT_EQ(long_lines[0].size(), kConsoleLineLimit);
  EXPECT_EQ(long_lines[1], "next");
}

TEST(ConsoleLines, AClosedReceiverStopsTheReader) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto [tx, rx] = base::async::mpsc::unbounded_channel<std::string>();
  rx.close();
  const std::string input = "one\ntwo\n";
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  read_console_lines(p[0], std::move(tx));  // returns after the first line, with the pipe still open
  ::close(p[1]);
  ::close(p[0]);
}

}  // namespace
}  // namespace olva::cli
