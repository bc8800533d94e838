/*
 * Runs the start of a remote agent against an sshd of its own on the loopback address. The fixture
 * writes keys, known hosts and both configurations into a temporary folder, puts an `ssh` wrapper
 * first on PATH and waits until the daemon accepts connections. The tests then resolve folders
 * over that connection, start a recording peer agent and read back what it received, and check
 * that an unresolvable folder is reported as a start failure.
 */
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
#include "base/testing/ports.h"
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

// A loopback connect is refused at once while nobody listens, so this works as a quick poll.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is flushed and closed at the end of the statement, so a process started
// next sees the whole text.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

/// An sshd on 127.0.0.1 with a host key and an authorized key made for the test, and an `ssh` on
/// PATH that reaches it as the host "olva-test" with those keys and nothing else of the user's.
class LocalSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/sshd") || !find_on_path("ssh-keygen", path_folders(base::env_var("PATH"))))
      GTEST_SKIP() << "needs openssh-server and ssh-keygen (scripts/setup installs them)";
    // sshd refuses to start without its privilege separation folder, which only its service makes.
    std::error_code ec;
    // The error code is ignored because an existing folder is enough; the check below decides
    // whether the tests are skipped.
    fs::create_directories("/run/sshd", ec);
    if (!fs::is_directory("/run/sshd")) GTEST_SKIP() << "sshd needs /run/sshd";
    auto keygen = [&](const std::string& name) {
      std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f " + quote_shell_argument(dir_.file(name)) + " >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    };
    keygen("host_key");
    keygen("user_key");
    fs::copy_file(dir_.file("user_key.pub"), dir_.file("authorized_keys"));
    // The same port must go into known_hosts, sshd_config and ssh_config, so it is chosen before
    // any of them is written.
    port_ = base::testing::free_loopback_port();
    // For a port other than 22 ssh looks the host up as "[address]:port", so the entry has to take
    // that form to match.
    write_file(dir_.file("known_hosts"), "[127.0.0.1]:" + std::to_string(port_) + " " + read_file(dir_.file("host_key.pub")));
    // StrictModes is off because sshd would otherwise check the owner and modes of the key file
    // and the folders above it, which a temporary folder may not satisfy. "prohibit-password"
    // still lets root in by key, for runs as root.
    write_file(dir_.file("sshd_config"), "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                                             dir_.file("host_key") + "\nAuthorizedKeysFile " + dir_.file("authorized_keys") +
                                             "\nPidFile " + dir_.file("sshd.pid") +
                                             "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                             "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n");
    // The login is the user running the test, since an sshd without root rights cannot switch to
    // another one.
    const passwd* pw = ::getpwuid(::getuid());
    write_file(dir_.file("ssh_config"), "Host olva-test\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) +
                                            "\n  User " + pw->pw_name + "\n  IdentityFile " + dir_.file("user_key") +
                                            "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + dir_.file("known_hosts") +
                                            "\n  GlobalKnownHostsFile /dev/null\n");
    fs::create_directories(dir_.path() / "bin");
    auto wrapper = dir_.path() / "bin" / "ssh";
    // The absolute path keeps the wrapper from finding itself, as it stands first on PATH. "$@"
    // hands each argument on as one word.
    write_file(wrapper, "#!/bin/sh\nexec /usr/bin/ssh -F " + quote_shell_argument(dir_.file("ssh_config")) + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    path_.emplace("PATH", (dir_.path() / "bin").string() + ":" + base::env_var("PATH").value_or("/usr/bin:/bin"));
    sshd_ = std::make_unique<std::optional<async::Child>>();
    // sshd starts itself again for connections and demands to be called by an absolute path. With
    // -D it stays in the foreground, so the child handle is the daemon itself and not a parent
    // that exits.
    auto spawned = async::Command("/usr/sbin/sshd").args({"-D", "-e", "-f", dir_.file("sshd_config")})
                       .set_stdin(async::Stdio::null).set_stdout(async::Stdio::null).set_stderr(async::Stdio::null)
                       .spawn(rt().executor());
    ASSERT_TRUE(spawned) << spawned.error().message;
    sshd_->emplace(std::move(*spawned));
    // Up to 200 tries with 10 ms between them give the daemon about two seconds; the assertion
    // after the loop reports one that never came up.
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(accepts(port_));
  }

  base::testing::TempDir dir_{"olva-sshd"};
  int port_ = 0;
  std::optional<base::testing::ScopedEnv> path_;
  // Declared last and so destroyed first, while the PATH override and the folder with the daemon's
  // files still exist.
  std::unique_ptr<std::optional<async::Child>> sshd_;
};

// One folder name with a space, a quote and double quotes covers the quoting; no folder at all
// must give the login's home from the password database. The errors must name the machine and
// carry the remote shell's own text.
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

  // The ".invalid" domain is reserved and never resolves, so ssh itself fails here, and its
  // failure gets the same prefix as a missing folder.
  auto unknown = rt().block_on(resolve_remote_agent_folder("nobody-here.invalid", std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("nobody-here.invalid: could not open the agent directory: "));
}

TEST_F(LocalSshd, StartsTheAgentOverSshWithThePaneIdExportedAndNoLocalOffers) {
  SKIP_WITHOUT_PEERS();
  // The quote in the value shows whether the export to the remote shell is quoted.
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
  // The words in `remote` are already quoted for the remote shell; this second layer is taken off
  // when the local command line is split, so that ssh gets the text as one argument.
  std::string command_line = "ssh -- olva-test " + quote_shell_argument(remote);
  auto agent = rt().block_on(start_agent({SessionStart::New{}}, command_line, "/not/used/here", std::string("conv-9"),
                                         std::string("olva-test"), folder.string()));
  ASSERT_TRUE(agent) << agent.error().to_string();
  EXPECT_EQ(agent->session_id, "new-1");
  // The test sets just the pane id; the "1" after it comes from the variable that starting the
  // agent has to export.
  EXPECT_EQ(read_file(pane_seen), "it's-1 1\n");
  auto sent = received(record);
  ASSERT_GE(sent.size(), 2u);
  // File access and terminals are off as the agent runs on another machine, while terminal_output
  // stays on.
  EXPECT_EQ(base::json::write(*sent[0].find("params")->find("clientCapabilities")),
            R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,"_meta":{"terminal_output":true}})");
  // The session opens in the resolved remote folder and not in the local "/not/used/here".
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
