#pragma once
// Shared by this folder's tests: an sshd on 127.0.0.1 with keys made for the test, and an `ssh`
// on PATH that reaches it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "base/async/child.h"
#include "base/testing/ports.h"
#include "base/testing/temp.h"
#include "core/acp/agent_command.h"
#include "base/testing/local_sshd.h"
#include "core/acp/peer_agent_test_support.h"
#include "core/common/shell_words.h"

namespace olva::core::acp::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace async = base::async;
using common::quote_shell_argument;

inline bool accepts(int port) { return base::testing::loopback_accepts(port); }

inline std::string read_file(const fs::path& p) { return base::testing::read_whole_file(p); }

inline void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

/// An sshd on 127.0.0.1 with a host key and an authorized key made for the test, and an `ssh` on
/// PATH that reaches it as the host "olva-test" with those keys and nothing else of the user's.
class LocalSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/sshd") || !find_on_path("ssh-keygen", path_folders(base::env_var("PATH"))))
      GTEST_SKIP() << "needs openssh-server and ssh-keygen (scripts/setup installs them)";
    // sshd refuses to start without its privilege separation folder, which only its service makes.
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    if (!fs::is_directory("/run/sshd")) GTEST_SKIP() << "sshd needs /run/sshd";
    auto keygen = [&](const std::string& name) {
      std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f " + quote_shell_argument(dir_.file(name)) + " >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    };
    keygen("host_key");
    keygen("user_key");
    fs::copy_file(dir_.file("user_key.pub"), dir_.file("authorized_keys"));
    port_ = base::testing::free_loopback_port();
    write_file(dir_.file("known_hosts"), "[127.0.0.1]:" + std::to_string(port_) + " " + read_file(dir_.file("host_key.pub")));
    write_file(dir_.file("sshd_config"), "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                                             dir_.file("host_key") + "\nAuthorizedKeysFile " + dir_.file("authorized_keys") +
                                             "\nPidFile " + dir_.file("sshd.pid") +
                                             "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                             "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                         // Start-up files that wait on a lock a killed login left (pyenv's rehash) give up in seconds.
                         "SetEnv PYENV_REHASH_TIMEOUT=5\n");
    const passwd* pw = ::getpwuid(::getuid());
    write_file(dir_.file("ssh_config"), "Host olva-test\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) +
                                            "\n  User " + pw->pw_name + "\n  IdentityFile " + dir_.file("user_key") +
                                            "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + dir_.file("known_hosts") +
                                            "\n  GlobalKnownHostsFile /dev/null\n"
                                            // The same server under a name whose host key is not trusted.
                                            "Host olva-stranger\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) +
                                            "\n  IdentityFile " + dir_.file("user_key") +
                                            "\n  UserKnownHostsFile /dev/null\n  GlobalKnownHostsFile /dev/null\n");
    fs::create_directories(dir_.path() / "bin");
    auto wrapper = dir_.path() / "bin" / "ssh";
    // Each run leaves its process id (ssh's own, through exec) and arguments in ssh-runs.
    write_file(wrapper, "#!/bin/sh\necho \"$$ $*\" >> " + quote_shell_argument(dir_.file("ssh-runs")) + "\nexec /usr/bin/ssh -F " + quote_shell_argument(dir_.file("ssh_config")) + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    path_.emplace("PATH", (dir_.path() / "bin").string() + ":" + base::env_var("PATH").value_or("/usr/bin:/bin"));
    sshd_ = std::make_unique<std::optional<async::Child>>();
    auto spawned = async::Command("/usr/sbin/sshd").args({"-D", "-e", "-f", dir_.file("sshd_config")})
                       .set_stdin(async::Stdio::null).set_stdout(async::Stdio::null).set_stderr(async::Stdio::null)
                       .spawn(rt().executor());
    ASSERT_TRUE(spawned) << spawned.error().message;
    sshd_->emplace(std::move(*spawned));
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(accepts(port_));
  }

  base::testing::TempDir dir_{"olva-sshd"};
  int port_ = 0;
  std::optional<base::testing::ScopedEnv> path_;
  std::unique_ptr<std::optional<async::Child>> sshd_;
};

}  // namespace olva::core::acp::testing
