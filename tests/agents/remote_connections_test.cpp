// Saved agent connections read, saved and removed on another machine: a real sshd on loopback runs
// the machine's own console program, which keeps its connections in a data home of its own.
#include <gtest/gtest.h>

#include "base/testing/local_sshd.h"
#include "core/agents/agent_accounts.h"
#include "core/agents/agent_defaults.h"
#include "core/agents/agent_tools_test_support.h"
#include "core/agents/usage_reading.h"
#include "core/agents/machine_query.h"
#include "core/agents/model_pick_saves.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
using base::testing::read_whole_file;

/// Three picks of one conversation, the second one refused by the machine.
base::async::Task<void> three_picks(PublishText publish) {
  ModelPickSaves saves(std::move(publish));
  // The three picks are handed over back to back, with no wait between them, so the order in which
  // they reach the machine is left to ModelPickSaves. The middle one has an empty model, which the
  // machine refuses.
  saves.pick("olva-test", {"codex", std::nullopt, "first"});
  saves.pick("olva-test", {"codex", std::nullopt, ""});
  saves.pick("olva-test", {"codex", std::nullopt, "second"});
  // Waits for the saves before the coroutine ends, so a caller that blocks on it can check the
  // published texts and the machine's config straight afterwards.
  co_await saves.join();
}

// Puts a second, separate home behind the sshd of the base fixture. Calls for "olva-test" run a
// wrapper script there, so a test can tell what the machine stored by looking under remote_home().
class RemoteConnections : public base::testing::LocalSshd {
 protected:
  void SetUp() override {
    LocalSshd::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before anything relies on the server.
    if (IsSkipped() || HasFatalFailure()) return;
    // The machine's console program, with a data home that is not this test's.
    auto program = dir_.path() / "remote-olva";
    // These land in the folder that the script below puts first on PATH, so the machine's program
    // finds them ahead of any real tools in /usr/bin or /bin.
    testing::install_fake_agent_tools(fs::path(remote_home()) / "bin");
    // Each value is quoted because the shell parses the line again, and "$@" hands the arguments
    // on with their word boundaries intact. The variables are set only for the exec'd program.
    // OLVA_HOME and XDG_CONFIG_HOME both name the remote home, which is why connections appear in
    // agent-connections/ but the defaults in olva/config.toml.
    base::testing::write_whole_file(program, "#!/bin/sh\nOLVA_HOME=" + base::testing::sh_quoted(remote_home()) +
                                                 " XDG_CONFIG_HOME=" + base::testing::sh_quoted(remote_home()) +
                                                 " CLAUDE_CONFIG_DIR=" + base::testing::sh_quoted(remote_home() + "/claude") +
                                                 " PATH=" + base::testing::sh_quoted(remote_home() + "/bin") + ":/usr/bin:/bin" +
                                                 " exec " + base::testing::sh_quoted(OLVA_BINARY) + " \"$@\"\n");
    // The file is run as a command, so it needs the execute bit.
    fs::permissions(program, fs::perms::owner_all);
    remember_remote_runtime("olva-test", program.string());
  }
  // Drops the remembered program path, which points into this test's own folder, before the base
  // fixture is torn down.
  void TearDown() override {
    forget_remote_runtimes();
    LocalSshd::TearDown();
  }
  std::string remote_home() const { return (dir_.path() / "remote-home").string(); }

  base::async::Runtime rt_{2, 2};
};

TEST_F(RemoteConnections, ReadSaveAndRemoveOnTheMachine) {
  std::optional<std::string> machine("olva-test");
  auto empty = rt_.block_on(read_agent_connections(machine));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  // A label with quotes and blanks travels as one shell word.
  Connection work{"work", "Bob's \"work\" account", "claude", setup::Subscription{}};
  Connection prov{"azure-1", "Azure", "codex",
                  setup::Provider{"acme", "azure", std::string("https://acme.example/openai"), std::string("gpt-5")}};
  ASSERT_TRUE(rt_.block_on(save_agent_connection_on(machine, work)));
  ASSERT_TRUE(rt_.block_on(save_agent_connection_on(machine, prov)));
  auto both = rt_.block_on(read_agent_connections(machine));
  ASSERT_TRUE(both) << both.error().message;
  ASSERT_EQ(both->size(), 2u);
  // `work` was saved first but comes back second, because "Azure" sorts before "Bob's". Comparing
  // the written JSON covers every serialized field of the provider setup, not just the label.
  EXPECT_EQ(base::json::write((*both)[0]), base::json::write(prov));  // sorted by label there
  EXPECT_EQ((*both)[1].label, work.label);
  EXPECT_TRUE(fs::exists(fs::path(remote_home()) / "agent-connections" / "connections.json"));

  // The machine applies its own rules and says so.
  Connection moved = prov;
  // The id stays "azure-1", so this save addresses the existing connection instead of creating a
  // new one.
  moved.agent = "claude";
  moved.setup = setup::Subscription{};
  EXPECT_EQ(rt_.block_on(save_agent_connection_on(machine, moved)).error().message,
            "Create another connection to change its agent or authentication route");

  // "AZURE" differs from the label "Azure" only in case, and the lookup returns the id. On an
  // error, value_or gives "?", which fails the comparison.
  EXPECT_EQ(rt_.block_on(resolve_agent_connection_id(machine, std::nullopt, "AZURE")).value_or("?"), "azure-1");
  EXPECT_EQ(rt_.block_on(resolve_agent_connection_id(machine, std::nullopt, "nobody")).error().message,
            "No saved account here is called nobody");
  ASSERT_TRUE(rt_.block_on(remove_agent_connection_on(machine, "azure-1", {})));
  // The machine signs a subscription account out of its vendor before it forgets it.
  auto gone = rt_.block_on(remove_agent_connection_on(machine, "work", {}));
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_NE(read_whole_file(fs::path(remote_home()) / "bin" / "calls.log").find("auth logout"), std::string::npos);
  auto left = rt_.block_on(read_agent_connections(machine));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(RemoteConnections, AModelPickChangesTheMachinesDefaults) {
  // The apostrophe would end a single-quoted shell word, so this pick arrives whole only if the
  // command line escapes it.
  auto picked = rt_.block_on(ask_machine_json("olva-test", pick_model_command_line({"codex", "it's", "gpt-5"})));
  ASSERT_TRUE(picked) << picked.error().message;
  auto defaults = read_agent_defaults(read_whole_file(fs::path(remote_home()) / "olva" / "config.toml"));
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(defaults->default_model, (ModelProfile{"codex", "it's", "gpt-5", "", ""}));
  auto refused = rt_.block_on(ask_machine_json("olva-test", pick_model_command_line({"codex", std::nullopt, ""})));
  EXPECT_EQ(refused.error().message, "Choose an agent and model");
}

TEST_F(RemoteConnections, AccountsAndUsageAreReadOnTheMachine) {
  // This is the folder the wrapper script passes as CLAUDE_CONFIG_DIR; the email written here is
  // the account name expected below.
  testing::write_text(fs::path(remote_home()) / "claude" / "status.json", R"({"loggedIn":true,"email":"far@example.com"})");
  auto accounts = rt_.block_on(read_agent_accounts("claude", std::string("olva-test")));
  ASSERT_TRUE(accounts) << accounts.error().message;
  EXPECT_EQ(base::json::write(*accounts),
            R"([{"agent":"claude","connection":null,"name":"far@example.com","standing":{"state":"signed_in"}}])");
  // An agent id with a blank travels as one word; the machine answers for exactly that id.
  auto usage = rt_.block_on(read_subscription_usage("odd agent", std::nullopt, std::string("olva-test")));
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_EQ(usage->agent, "odd agent");
  EXPECT_EQ(base::json::write(usage->availability),
            R"({"Unsupported":{"reason":"Subscription usage is not reported for this agent"}})");
  auto missing = rt_.block_on(read_subscription_usage("codex", std::string("nope"), std::string("olva-test")));
  EXPECT_EQ(missing.error().message, "Agent connection nope is not saved on this machine");
}

TEST_F(RemoteConnections, PicksOfOneConversationAreSavedOnTheMachineInTheirOrder) {
  // The callback may run on a runtime thread, hence the lock. The checks after block_on need none,
  // since three_picks has joined its saves by then.
  std::mutex mutex;
  std::vector<std::string> published;
  rt_.block_on(three_picks([&](std::string text) {
    std::lock_guard lock(mutex);
    published.push_back(std::move(text));
  }));
  // Exactly one text is expected: the refused pick is reported, while the two that succeed publish
  // nothing.
  EXPECT_EQ(published, std::vector<std::string>{"Could not save the model for new chats: Choose an agent and model"});
  auto defaults = read_agent_defaults(read_whole_file(fs::path(remote_home()) / "olva" / "config.toml"));
  ASSERT_TRUE(defaults) << defaults.error().message;
  // Shows both that the refusal did not hold up the later pick and that "first" was not written
  // after "second".
  EXPECT_EQ(defaults->default_model.model, "second");
}

TEST_F(RemoteConnections, AnUnknownHostFailsWithSshsOwnWords) {
  // The .invalid top-level domain is reserved and never resolves, so ssh fails before the
  // remembered program could run.
  remember_remote_runtime("nobody-here.invalid", "olva");
  auto r = rt_.block_on(read_agent_connections(std::string("nobody-here.invalid")));
  ASSERT_FALSE(r);
  // Only the host name is looked for, as the rest of the wording belongs to ssh.
  EXPECT_NE(r.error().message.find("nobody-here.invalid"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace olva::core::agents
