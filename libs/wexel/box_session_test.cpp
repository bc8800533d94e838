// Another machine's session through `ssh` to an sshd on 127.0.0.1, whose "connect" is the real
// `wexel-core` of this build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/paths.h"
#include "base/testing/folders.h"
#include "base/testing/run_task.h"
#include "base/testing/local_sshd.h"
#include "wexel/box_session.h"
#include "wexel/clients.h"
#include "wexel/terminal_session.h"

namespace olva::wexel {
namespace {

namespace fs = std::filesystem;
using base::async::Task;
using base::json::Object;
using base::json::Value;

constexpr const char* kMachine = "olva-test";

class BoxSessionTest : public base::testing::LocalSshd {
 protected:
  void SetUp() override {
    LocalSshd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path core = base::testing::build_folder() / "bin" / "wexel-core";
    ASSERT_TRUE(fs::exists(core));
    // The account's start-up files run before any command there; when they stall (a lock left
    // behind by a killed shell), every login waits and nothing here can be judged.
    auto started = std::chrono::steady_clock::now();
    if (std::system("timeout 15 ssh -o BatchMode=yes olva-test true") != 0 ||
        std::chrono::steady_clock::now() - started > std::chrono::seconds(15))
      GTEST_SKIP() << "logging in to olva-test takes too long here: its shell's start-up files stall";
    // A session name the shell there must take as one word, quote and all.
    session_ = "it's box " + std::to_string(::getpid());
    session_env_.emplace("OLVA_WEXEL_SESSION", session_);
    register_box(kMachine, BoxRegistration{"/opt/olva/bin/olva", core.string(), std::getenv("PATH")});
  }

  void TearDown() override {
    auto stop = []() -> Task<void> {
      auto client = co_await ensure_box_wexel_client(kMachine);
      if (client) (void)co_await (*client)->call("server.stop", Object{});
    };
    if (!IsSkipped()) runtime_.block_on(base::async::with_timeout(std::chrono::seconds(20), stop()));
    runtime_.shutdown();
    forget_box(kMachine);
    LocalSshd::TearDown();
  }

  template <class T>
  T run(Task<T> task) {
    return base::testing::run_within(runtime_, std::move(task), std::chrono::seconds(40));
  }

  std::string session_;
  std::optional<base::testing::ScopedEnv> session_env_;
  base::async::Runtime runtime_{2};
};

TEST_F(BoxSessionTest, TheMachinesSessionIsSharedAndLaidOutOnce) {
  auto both = []() -> Task<std::pair<std::shared_ptr<WexelClient>, std::shared_ptr<WexelClient>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b] = co_await (ensure_box_wexel_client(kMachine) && ensure_box_wexel_client(kMachine));
    if (!a) ADD_FAILURE() << a.error().to_string();
    co_return std::make_pair(a ? *a : nullptr, b ? *b : nullptr);
  };
  auto [first, second] = run(both());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first, second) << "one ssh, one connection";
  EXPECT_EQ(first->remote_program(), "/opt/olva/bin/olva");

  // Never laid out before: one space with a new chat in the machine's home folder.
  auto layout = run(read_layout_document(*first));
  ASSERT_TRUE(layout) << layout.error().to_string();
  ASSERT_EQ(layout->document.spaces.size(), 1u);
  const auto& pane = std::get<LayoutPane>(layout->document.spaces[0].tabs.at(0).root);
  EXPECT_EQ(std::get<shows::NewChat>(pane.shows).folder, base::user_home().string());

  // The server there runs under the session name as given, quote included.
  RunParams params;
  params.argv = {"sh", "-c", "printf '<%s>' \"$WX_SESSION\"; sleep 30"};
  auto started = run(first->call("terminal.run", run_params_to_json(params)));
  ASSERT_TRUE(started) << started.error().to_string();
  std::string address = started->find("address")->as_string();
  std::string text;
  for (int i = 0; i < 100 && text.find('>') == std::string::npos; ++i) {
    runtime_.block_on(base::async::sleep(std::chrono::milliseconds(50)));
    if (auto r = run(read_terminal(*first, address, std::nullopt))) text = *r;
  }
  EXPECT_NE(text.find("<" + session_ + ">"), std::string::npos) << text;

  // An ended connection is replaced at the next request; so is a machine registered anew.
  first->connection()->close("nothing arrived for 35 s, not even the core's heartbeat");
  auto replaced = run(ensure_box_wexel_client(kMachine));
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_NE(*replaced, first);
  EXPECT_EQ(run(read_layout_document(**replaced))->document.spaces.size(), 1u) << "laid out once";
  register_box(kMachine, *lookup_box_registration(kMachine));
  auto renewed = run(ensure_box_wexel_client(kMachine));
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *replaced);
}

TEST_F(BoxSessionTest, FailuresBeginWithTheMachinesName) {
  auto unknown = run(ensure_box_wexel_client("nowhere"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "nowhere: connect before opening its session");
  EXPECT_EQ(unknown.error().kind, WexelClientError::Kind::machine);

  register_box("-oProxyCommand=x", *lookup_box_registration(kMachine));
  auto option = run(ensure_box_wexel_client("-oProxyCommand=x"));
  forget_box("-oProxyCommand=x");
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().to_string(), "-oProxyCommand=x: \"-oProxyCommand=x\" cannot be an ssh destination");

  // ssh itself refuses: its own words, not the handshake's.
  register_box("denied", *lookup_box_registration(kMachine));
  set_box_alias("denied", std::string("nobody@") + kMachine);
  auto denied = run(ensure_box_wexel_client("denied"));
  forget_box("denied");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().to_string().starts_with("denied: ")) << denied.error().to_string();
  EXPECT_NE(denied.error().to_string().find("Permission denied"), std::string::npos) << denied.error().to_string();

  // A core program that hangs up at once: the handshake's own text, ssh having said nothing.
  register_box("hangs-up", BoxRegistration{"olva", "/bin/true", "/usr/bin:/bin"});
  set_box_alias("hangs-up", kMachine);
  auto hung = run(ensure_box_wexel_client("hangs-up"));
  forget_box("hangs-up");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().to_string(), "hangs-up: the connection to the core is closed: it ended during the handshake");
}

TEST(BoxCoreCommand, QuotesEachValueForTheShellThere) {
  EXPECT_EQ(box_core_command("it's", BoxRegistration{"olva", "/opt/w x/wexel-core", "/a b:/c"}),
            "export WX_SESSION='it'\\''s' OLVA_WEXEL_SESSION='it'\\''s' PATH='/a b:/c' __NIXOS_SET_ENVIRONMENT_DONE=1; "
            "exec '/opt/w x/wexel-core' connect");
  base::testing::ScopedEnv unset("OLVA_WEXEL_SESSION", std::nullopt);
  base::testing::ScopedEnv inside("WX_SESSION", "the terminal's own");
  EXPECT_EQ(box_session_name(), "olva") << "a machine's session is never the one this process runs in";
}

}  // namespace
}  // namespace olva::wexel
