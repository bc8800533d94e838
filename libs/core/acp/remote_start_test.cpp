#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/async/child.h"
#include "base/json/write.h"
#include "base/testing/local_sshd.h"
#include "core/acp/agent_start.h"
#include "core/acp/peer_agent_test_support.h"
#include "core/common/shell_words.h"

namespace olva::core::acp {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fs = std::filesystem;
namespace async = base::async;
using common::quote_shell_argument;

using LocalSshd = base::testing::LocalSshd;
using base::testing::read_whole_file;

TEST_F(LocalSshd, ResolvesTheAgentFolderOnTheMachineQuotedAsOneWord) {
  auto folder = dir_.path() / "it's a \"dir\"";
  fs::create_directories(folder);
  auto resolved = rt().block_on(resolve_remote_agent_folder("olva-test", folder.string()));
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(*resolved, fs::canonical(folder).string());

  auto login = rt().block_on(resolve_remote_agent_folder("olva-test", std::nullopt));
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_EQ(*login, fs::canonical(::getpwuid(::getuid())->pw_dir).string());

  auto missing = rt().block_on(resolve_remote_agent_folder("olva-test", (dir_.path() / "nowhere").string()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("olva-test: could not open the agent directory: ")) << missing.error().message;
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);

  auto unknown = rt().block_on(resolve_remote_agent_folder("nobody-here.invalid", std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("nobody-here.invalid: could not open the agent directory: "));
}

TEST_F(LocalSshd, StartsTheAgentOverSshWithThePaneIdExportedAndNoLocalOffers) {
  SKIP_WITHOUT_PEERS();
  base::testing::ScopedEnv pane("OLVA_PANE_ID", "it's-1");
  auto folder = dir_.path() / "agent's folder";
  fs::create_directories(folder);
  auto record = (folder / "received.jsonl").string();
  auto pane_seen = (folder / "pane id").string();
  // The remote command, each word quoted for the machine's shell, then quoted once more as the
  // last word of the local ssh command line.
  std::string remote = "echo \"$OLVA_PANE_ID $OLVA_RELAY_CLIENT\" > " + quote_shell_argument(pane_seen) +
                       "; ACP_PEER_RECORD=" + quote_shell_argument(record) + " exec " + quote_shell_argument(node_program()) +
                       " " + quote_shell_argument(agent_script()) + " plain";
  std::string command_line = "ssh -- olva-test " + quote_shell_argument(remote);
  auto agent = rt().block_on(start_agent({SessionStart::New{}}, command_line, "/not/used/here", std::string("conv-9"),
                                         std::string("olva-test"), folder.string()));
  ASSERT_TRUE(agent) << agent.error().to_string();
  EXPECT_EQ(agent->session_id, "new-1");
  EXPECT_EQ(read_whole_file(pane_seen), "it's-1 1\n");
  auto sent = received(record);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(base::json::write(*sent[0].find("params")->find("clientCapabilities")),
            R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,"_meta":{"terminal_output":true}})");
  EXPECT_EQ(sent[1].find("params")->find("cwd")->as_string(), fs::canonical(folder).string());
  EXPECT_TRUE(sent[1].find("params")->find("mcpServers")->as_array().empty());
}

TEST_F(LocalSshd, AFolderThatCannotBeResolvedStartsNothing) {
  auto agent = rt().block_on(start_agent({SessionStart::New{}}, "ssh -- olva-test never-run", "/", std::nullopt,
                                         std::string("olva-test"), (dir_.path() / "gone").string()));
  ASSERT_FALSE(agent);
  EXPECT_TRUE(agent.error().to_string().starts_with(
      "the agent failed to start or handshake: olva-test: could not open the agent directory: "));
}

}  // namespace
}  // namespace olva::core::acp
