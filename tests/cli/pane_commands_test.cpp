// `olva --split` and `olva pane close` as whole processes against a real terminal-session server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/folders.h"
#include "base/testing/run_task.h"
#include "process.h"
#include "wexel/layout.h"
#include "wexel/terminal_session.h"

namespace olva::testing {
namespace {

namespace fs = std::filesystem;

class PaneCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / "run");
    ::chmod((home_.path() / "run").c_str(), 0700);
    env_ = {{"HOME", home_.path().string()},
            {"OLVA_HOME", (home_.path() / ".olva").string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"XDG_RUNTIME_DIR", (home_.path() / "run").string()},
            {"WX_SOCKET", (home_.path() / "run" / "wx.sock").string()},
            {"OLVA_WEXEL_BINARY", (base::testing::build_folder() / "bin" / "wexel-core").string()},
            {"WX_TERMINAL_ID", "\x01unset"},
            {"OLVA_WEXEL_SESSION", "\x01unset"},
            {"OLVA_PANE_ID", "\x01unset"}};
    // This process reads the same session afterwards.
    for (const auto& [k, v] : env_)
      if (v != "\x01unset") kept_.emplace_back(k.c_str(), v);
      else kept_.emplace_back(k.c_str(), std::nullopt);
  }

  void TearDown() override {
    auto stop = []() -> base::async::Task<void> {
      auto client = co_await wexel::WexelClient::connect(wexel::wexel_endpoint_path().value());
      if (client) (void)co_await (*client)->call("server.stop", base::json::Object{});
    };
    runtime_.block_on(base::async::with_timeout(std::chrono::seconds(10), stop()));
    runtime_.shutdown();
  }

  Finished olva(const std::vector<std::string>& args, std::map<std::string, std::string> more = {},
                const std::string& input = "") {
    auto env = env_;
    for (auto& [k, v] : more) env[k] = v;
    Child c(args, env);
    c.write_input(input);
    c.close_input();
    return c.wait(std::chrono::seconds(20));
  }

  wexel::Document layout() {
    auto read = base::testing::run_within(runtime_, []() -> base::async::Task<wexel::Document> {
      // A plain client: the shared one would settle the session as it connects.
      auto client = co_await wexel::WexelClient::connect(wexel::wexel_endpoint_path().value());
      if (!client) co_return wexel::Document{};
      auto got = co_await wexel::read_layout_document(**client);
      co_return got ? got->document : wexel::Document{};
    }());
    return read;
  }

  TempDir home_;
  std::map<std::string, std::string> env_;
  std::list<base::testing::ScopedEnv> kept_;
  base::async::Runtime runtime_{2};
};

TEST_F(PaneCommands, ASplitOpensAPaneBesideThisOneAndCloseTakesItAway) {
  // Outside any pane nothing opens.
  auto outside = olva({"--split"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(outside.err, "olva: Run this from a Olva conversation or a terminal pane\n");

  // From the first space's pane (the session the command starts gets one): the new pane's id.
  auto below = olva({"--split", "below", "--agent", "codex"}, {{"OLVA_PANE_ID", "w1:p1"}});
  EXPECT_EQ(below.status, 0) << below.err;
  EXPECT_EQ(below.out, "w1:p2\n");
  wexel::Document d = layout();
  ASSERT_EQ(d.spaces.size(), 1u);
  const auto* split = std::get_if<wexel::Split>(&d.spaces[0].tabs.at(0).root);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->direction, wexel::SplitDirection::down);
  EXPECT_EQ(split->ratio, 0.5f);
  EXPECT_EQ(d.spaces[0].tabs[0].focused, "w1:p1") << "the focus stays";
  const auto& added = std::get<wexel::LayoutPane>(*split->second);
  EXPECT_EQ(added.id, "w1:p2");
  EXPECT_EQ(std::get<wexel::shows::Running>(added.shows).program, wexel::PaneProgram("chat"));

  // A brief on standard input goes to the new conversation: the pane opens and its id comes first.
  auto briefed = olva({"--split"}, {{"OLVA_PANE_ID", "w1:p1"}}, "Look at the tests\n");
  EXPECT_EQ(briefed.out, "w1:p3\n");
  EXPECT_EQ(briefed.status, 1) << "the brief cannot be sent in this build";
  auto blank = olva({"--split"}, {{"OLVA_PANE_ID", "w1:p1"}}, "  \n\n");
  EXPECT_EQ(blank.status, 0) << "blank input is no brief: " << blank.err;

  // The new panes' program ends at once here (this build has no chat screen), and a connect that
  // finds a pane whose program ended takes it out; the first pane, a new chat, stays to be closed.
  auto closed = olva({"pane", "close", "w1:p1"});
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.out, "Closed w1:p1\n");
  for (const wexel::LayoutPane* p : wexel::layout_panes(layout())) EXPECT_NE(p->id, "w1:p1");

  auto missing = olva({"pane", "close", "w9:p9"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "") << "no Closed line";
  EXPECT_EQ(missing.err, "olva: there is no pane w9:p9\n");
}

}  // namespace
}  // namespace olva::testing
