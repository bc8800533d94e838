/*
 * Runs a Node script as a child process and talks to it over two pipes: one JSON command per line
 * goes to its standard input, and one JSON line comes back on its standard output. The constructor
 * waits for a first line naming the port, so a constructed object is ready for requests. Each
 * command then waits for its own reply, which keeps commands and replies paired; there is no lock,
 * so calls must not overlap. The certificate helper instead runs openssl to completion, step by
 * step, and judges it by exit code.
 */
#pragma once
// Test support: the stand-in service (tests/peers/service/server.mjs) as a child process, driven by
// JSON command lines on its standard input; and a throw-away test CA made with `openssl`.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "base/json/value.h"
#include "base/json/write.h"
#include "base/testing/folders.h"
#include "base/testing/temp.h"

// POSIX leaves this declaration to the program. Both spawn calls pass it on, so the children
// inherit the environment of the test.
extern char** environ;

namespace olva::client::test {

inline std::filesystem::path source_dir() { return base::testing::source_folder(); }

using base::testing::TempDir;

// Runs a program found through PATH and waits for it to end. Gives its exit code, or -1 when it
// could not be started or was ended by a signal. Its output is discarded, so the code is the sole
// sign of what went wrong.
inline int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end with a null pointer. The other entries point into `argv`, which
  // has to stay unchanged until the spawn call returns.
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A test CA, a server certificate it signed for 127.0.0.1 and localhost, and an unrelated
/// self-signed certificate for the same names.
struct TestCertificates {
  // Holds the files that the paths below name, so it is declared ahead of them.
  TempDir dir;
  std::string ca_cert, server_cert, server_key, self_cert, self_key;

  TestCertificates() {
    auto p = [&](const char* name) { return (dir.path() / name).string(); };
    ca_cert = p("ca.pem");
    server_cert = p("server.pem");
    server_key = p("server.key");
    self_cert = p("self.pem");
    self_key = p("self.key");
    std::string ca_key = p("ca.key"), csr = p("server.csr"), ext = p("ext.cnf");
    // The signing step reads this file through -extfile, because `openssl x509 -req` does not by
    // itself carry names from the request into the certificate. It must be closed first so that
    // the buffered text is on disk.
    FILE* f = std::fopen(ext.c_str(), "w");
    std::fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n", f);
    std::fclose(f);
    const std::string subj_alt = "subjectAltName=IP:127.0.0.1,DNS:localhost";
    // The order matters: the third command needs the CA pair from the first and the request from
    // the second. The && chain stops at the first failure. -nodes leaves the private keys without
    // a passphrase, so nothing prompts during a test.
    bool ok =
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", ca_key, "-out", ca_cert, "-days", "2", "-subj", "/CN=olva test CA"}) == 0 &&
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             server_key, "-out", csr, "-subj", "/CN=localhost"}) == 0 &&
        run({"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out",
             server_cert, "-days", "2", "-extfile", ext}) == 0 &&
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", self_key, "-out", self_cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
             subj_alt}) == 0;
    if (!ok) throw std::runtime_error("openssl could not make the test certificates");
  }
};

/// The stand-in service, started on a free loopback port; stopped with the object.
class ServicePeer {
 public:
  struct Options {
    std::string tls_cert, tls_key;
    bool http2 = false;
  };

  // A default argument would need the initializer of `http2` before the enclosing class is
  // complete, which compilers reject; delegating avoids that.
  ServicePeer() : ServicePeer(Options()) {}
  explicit ServicePeer(Options options) {
    std::string script = (source_dir() / "tests/peers/service/server.mjs").string();
    std::vector<std::string> argv = {"node", script};
    // The certificate path decides on TLS: without it the key and `http2` are ignored and base()
    // gives an http URL.
    if (!options.tls_cert.empty()) {
      argv.insert(argv.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
      if (options.http2) argv.push_back("--http2");
      tls_ = true;
    }
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below
    // stay open there. Otherwise the child would hold a write end of its own input and never see
    // it close.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // posix_spawnp returns the error number itself, so `rc` is tested and not errno.
    if (rc != 0) throw std::runtime_error("cannot start node");
    // Blocks until the child reports its port, for at most 15 seconds.
    auto first = read_line(std::chrono::seconds(15));
    auto v = base::json::parse(first);
    std::uint64_t port = 0;
    if (!v || !v->find("port") || !v->find("port")->get_u64(port)) throw std::runtime_error("stand-in did not start: " + first);
    port_ = static_cast<int>(port);
  }

  ~ServicePeer() {
    // Closing the pipe ends the child's input, SIGTERM then asks it to stop, and waitpid reaps it
    // so that no zombie process remains.
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (from_ >= 0) ::close(from_);
  }

  int port() const { return port_; }
  std::string base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

  /// Sends one command and gives its reply.
  base::json::Value command(const base::json::Value& cmd) {
    std::string line = base::json::write(cmd) + "\n";
    // A short write counts as a failure too, since a partial line would leave the child waiting
    // for its newline.
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("cannot write to the stand-in");
    auto reply = read_line(std::chrono::seconds(10));
    auto v = base::json::parse(reply);
    if (!v) throw std::runtime_error("stand-in replied with non-JSON: " + reply);
    return *v;
  }

  /// Scripts the answer of a path.
  void route(base::json::Object r) {
    // Adds the command name to the caller's object, which therefore holds just the route's own
    // fields.
    r.insert("cmd", "route");
    command(base::json::Value(std::move(r)));
  }

  /// The requests the stand-in received, oldest first.
  base::json::Array requests() {
    auto v = command(base::json::Object{{"cmd", "requests"}});
    return v.find("requests")->as_array();
  }

 private:
  // Gives the next line without its newline. Bytes read past it stay in `buffer_` for the next
  // call, so a line that has already arrived is returned without touching the pipe.
  std::string read_line(std::chrono::milliseconds limit) {
    // One deadline covers the whole line, however many reads it takes; the steady clock keeps
    // changes of the system time from moving it.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("the stand-in did not answer in time");
      pollfd p{from_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the check above then decides
      // whether time is up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      // Zero means the child closed its output, so no further line can come.
      if (n <= 0) throw std::runtime_error("the stand-in stopped");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::string buffer_;
};

}  // namespace olva::client::test
