#pragma once
// An sshd on 127.0.0.1 with a host key and an authorized key made for the test, and an `ssh` on
// PATH that reaches it as the host "olva-test" with those keys and nothing else of the user's,
// and as "olva-stranger", the same server under a name whose host key is not trusted. Each `ssh`
// run leaves its process id (ssh's own, through exec) and arguments as a line of the file
// `ssh-runs` in the fixture's folder. Skips the test when openssh-server or ssh-keygen is missing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/ports.h"
#include "base/testing/temp.h"

namespace olva::base::testing {

inline bool loopback_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::string read_whole_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_whole_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

/// A word single-quoted for sh.
inline std::string sh_quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class LocalSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    if (!fs::exists("/usr/sbin/sshd") || std::system("command -v ssh-keygen >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs openssh-server and ssh-keygen (scripts/setup installs them)";
    // sshd refuses to start without its privilege separation folder, which only its service makes.
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    if (!fs::is_directory("/run/sshd")) GTEST_SKIP() << "sshd needs /run/sshd";
    for (const char* name : {"host_key", "user_key"}) {
      std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f " + sh_quoted(dir_.file(name)) + " >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    fs::copy_file(dir_.file("user_key.pub"), dir_.file("authorized_keys"));
    port_ = free_loopback_port();
    write_whole_file(dir_.file("known_hosts"),
                     "[127.0.0.1]:" + std::to_string(port_) + " " + read_whole_file(dir_.file("host_key.pub")));
    write_whole_file(dir_.file("sshd_config"),
                     "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir_.file("host_key") +
                         "\nAuthorizedKeysFile " + dir_.file("authorized_keys") + "\nPidFile " + dir_.file("sshd.pid") +
                         "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                         // Start-up files that wait on a lock a killed login left (pyenv's rehash) give up in seconds.
                         "SetEnv PYENV_REHASH_TIMEOUT=5\n");
    const passwd* pw = ::getpwuid(::getuid());
    write_whole_file(dir_.file("ssh_config"), "Host olva-test\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) +
                                                  "\n  User " + pw->pw_name + "\n  IdentityFile " + dir_.file("user_key") +
                                                  "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                                  dir_.file("known_hosts") + "\n  GlobalKnownHostsFile /dev/null\n"
                                                  "Host olva-stranger\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) +
                                                  "\n  IdentityFile " + dir_.file("user_key") +
                                                  "\n  UserKnownHostsFile /dev/null\n  GlobalKnownHostsFile /dev/null\n");
    fs::create_directories(dir_.path() / "bin");
    auto wrapper = dir_.path() / "bin" / "ssh";
    write_whole_file(wrapper, "#!/bin/sh\necho \"$$ $*\" >> " + sh_quoted(dir_.file("ssh-runs")) + "\nexec /usr/bin/ssh -F " +
                                  sh_quoted(dir_.file("ssh_config")) + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", (dir_.path() / "bin").string() + ":" + (path && *path ? path : "/usr/bin:/bin"));
    std::string config = dir_.file("sshd_config");
    const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    int spawned = ::posix_spawn(&sshd_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    for (int i = 0; i < 200 && !loopback_accepts(port_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(loopback_accepts(port_));
  }

  void TearDown() override {
    if (sshd_ > 0) {
      ::kill(sshd_, SIGTERM);
      int status = 0;
      ::waitpid(sshd_, &status, 0);
    }
  }

  TempDir dir_{"olva-sshd"};
  int port_ = 0;
  std::optional<ScopedEnv> path_;
  pid_t sshd_ = -1;
};

}  // namespace olva::base::testing
