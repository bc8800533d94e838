/*
 * Checks the exact bytes of the status sequences, the state chosen for a reading, the skipping of
 * repeats, and when reporting is on. What goes to standard output is caught by pointing its
 * descriptor at a temporary file while the tested code runs, so these tests change process-wide
 * state and must put it back.
 */
#include "core/conversation/status_report.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/testing/temp.h"

namespace olva::core::conversation {
namespace {

using pane::protocol::TurnOutcome;
using base::testing::ScopedEnv;

/// Runs `body` with standard output going to a file, and gives what it wrote.
template <class Body>
std::string captured(Body body) {
  base::testing::TempDir dir;
  auto path = dir.path() / "out";
  // Flushed first, so that text buffered earlier goes to the real output and not into the file.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  body();
  // Flushed again before the descriptor is restored, or bytes still in the buffer would miss the
  // file.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StatusReport, Sequences) {
  EXPECT_EQ(agent_status_sequence("claude", std::nullopt, std::nullopt), "\x1b]7501;state=clear\x1b\\");
  // The space and the slash are dropped from the agent id; in the next case nothing is left, and
  // the whole app field goes.
  EXPECT_EQ(agent_status_sequence("my agent/2", "working", std::nullopt), "\r\x1b]7501;state=working:app=myagent2\x1b\\");
  EXPECT_EQ(agent_status_sequence(" /", "idle", std::nullopt), "\r\x1b]7501;state=idle\x1b\\");
  EXPECT_EQ(agent_status_sequence("codex", "blocked", "Allow?"), "\r\x1b]7501;state=blocked:app=codex:msg=QWxsb3c/\x1b\\");
  // The message is cut to 200 characters before it is encoded.
  std::string long_message(150, 'a');
  for (int i = 0; i < 100; ++i) long_message += "\xC3\xA9";
  // The long message has 150 one-byte and 100 two-byte characters. Its first 200 characters are
  // the 150 and 50 of the others, which makes 250 bytes, so a cut by bytes would fail here.
  std::string cut = long_message.substr(0, 150 + 50 * 2);
  auto sequence = agent_status_sequence("a", "blocked", long_message);
  EXPECT_EQ(sequence, agent_status_sequence("a", "blocked", cut));
  EXPECT_NE(sequence, agent_status_sequence("a", "blocked", cut.substr(0, cut.size() - 2)));  // 199 are not 200
}

TEST(StatusReport, StatesAndRepeats) {
  struct Case {
    AgentStatus status;
    std::optional<TurnOutcome> outcome;
    std::optional<std::string_view> state;
  } cases[] = {
      {AgentStatus::starting, std::nullopt, std::nullopt},
      {AgentStatus::idle, std::nullopt, "idle"},
      {AgentStatus::idle, TurnOutcome::finished, "idle"},
      {AgentStatus::idle, TurnOutcome::stopped, std::nullopt},
      {AgentStatus::idle, TurnOutcome::not_connected, std::nullopt},
      {AgentStatus::working, std::nullopt, "working"},
      {AgentStatus::stopping, std::nullopt, "working"},
      {AgentStatus::blocked, std::nullopt, "blocked"},
      {AgentStatus::ended, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(report_state({c.status, std::nullopt, c.outcome}), c.state);

  // Four readings give three sequences: stopping reports "working" again and is skipped, and idle
  // after a stopped turn clears the status.
  std::optional<std::string> last;
  auto out = captured([&] {
    report_agent_status_if_changed({AgentStatus::working, std::nullopt, std::nullopt}, "codex", last);
    report_agent_status_if_changed({AgentStatus::stopping, std::nullopt, std::nullopt}, "codex", last);
    report_agent_status_if_changed({AgentStatus::blocked, "Run it?", std::nullopt}, "codex", last);
    report_agent_status_if_changed({AgentStatus::idle, std::nullopt, TurnOutcome::stopped}, "codex", last);
  });
  EXPECT_EQ(out, "\r\x1b]7501;state=working:app=codex\x1b\\"
                 "\r\x1b]7501;state=blocked:app=codex:msg=UnVuIGl0Pw==\x1b\\"
                 "\x1b]7501;state=clear\x1b\\");
}

TEST(StatusReport, OnlyIntoATerminalOfTheSessionServer) {
  {
    ScopedEnv id("WX_TERMINAL_ID", "t1");
    bool enabled = true;
    // The variable is set here, so the answer depends on the terminal check alone.
    captured([&] { enabled = status_reporting_enabled(); });  // a file is no terminal
    EXPECT_FALSE(enabled);
  }
  ::unsetenv("WX_TERMINAL_ID");
  EXPECT_FALSE(status_reporting_enabled());
}

}  // namespace
}  // namespace olva::core::conversation
