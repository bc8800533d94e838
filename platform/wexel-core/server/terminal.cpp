/*
 * Starts a program on a pseudo-terminal and turns what is known about it into the JSON that
 * clients read. spawn_terminal merges the environment, forks, and waits until exec has succeeded
 * or failed before it fills the Terminal. The record functions only read that struct, so callers
 * must update its fields first. read_foreground takes a fresh look at /proc, and
 * parse_status_report decodes a status line printed by the program; both return their finding and
 * leave storing it to the caller.
 */
#include "server/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/paths.h"

extern char** environ;

namespace olva::wexel_core {

namespace json = boost::json;

// Wall-clock time, so it can jump when the system clock is set; don't use it to measure durations.
std::uint64_t now_ms() {
  using namespace std::chrono;
  return std::uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

namespace {

std::string user_shell() {
  if (auto s = base::env_var("SHELL")) return *s;
  return "/bin/sh";
}

// Going through a map leaves one entry per variable: an override replaces the inherited value
// instead of adding a second line with the same key.
std::vector<std::string> build_env(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : overrides) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

json::value opt(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

// A file that cannot be opened gives an empty string, which read_foreground relies on when the
// process has already gone.
std::string read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects 6 bits per character and emits a byte whenever 8 are there. For "aGk=": 26 and 6 make
// 12 bits, giving 'h' with 4 left; 36 makes 10, giving 'i' with 2 left, which are dropped at '='.
// Missing padding is accepted; a character outside the alphabet clears ok and returns nothing.
std::string base64_decode(std::string_view in, bool& ok) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0;
  unsigned acc = 0;
  ok = true;
  for (char c : in) {
    if (c == '=') break;
    int v = val(c);
    if (v < 0) {
      ok = false;
      return {};
    }
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

// On failure t is left untouched. An explicit argv wins over line, and with neither the user's
// shell starts interactively.
base::Result<void> spawn_terminal(Terminal& t, const RunRequest& req,
                                  const std::map<std::string, std::string>& wx_env) {
  std::vector<std::string> argv = req.argv;
  if (argv.empty()) {
    if (req.line)
      argv = {user_shell(), "-c", *req.line};
    else
      argv = {user_shell()};
  }
  std::string cwd = req.cwd ? *req.cwd : base::user_home().string();
  struct stat st{};
  if (stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::fail(base::ErrorKind::not_found, "the folder " + cwd + " does not exist");

  // Later writes win: the request may replace the two defaults, but not the variables in wx_env.
  std::map<std::string, std::string> overrides = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
  for (const auto& [k, v] : req.env) overrides[k] = v;
  for (const auto& [k, v] : wx_env) overrides[k] = v;
  std::vector<std::string> env = build_env(overrides);

  // These arrays point into the strings of argv and env, so neither vector may change before the
  // fork. Building them here also spares the child any allocation.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // Tells the parent how exec went. A successful exec closes the write end through O_CLOEXEC, so
  // the parent reads 0 bytes; a failed chdir or exec writes its errno instead.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return base::fail(base::os_error("pipe"));
  winsize ws{};
  ws.ws_row = req.rows;
  ws.ws_col = req.cols;
  int master = -1;
  pid_t server = getpid();
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close(report[0]);
    close(report[1]);
    return base::fail(base::os_error("forkpty", e));
  }
  if (pid == 0) {
    // Child: tied to the server's life (the guard ends the rest of the session), a clean signal
    // state, the new environment, then the program.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != server) _exit(127);  // the server died before the tie was made
    // A blocked mask and ignored signals survive exec, so without this reset the program would
    // inherit the server's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(s, SIG_DFL);
    close(report[0]);
    int err = 0;
    if (chdir(cwd.c_str()) != 0) err = errno;
    if (!err) {
      // Set before execvp, which looks up PATH in environ, so a PATH given in the request decides
      // which program is found.
      environ = cenv.data();
      execvp(cargv[0], cargv.data());
      err = errno;
    }
    (void)!write(report[1], &err, sizeof err);
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the
    // server.
    _exit(127);
  }
  // Must come before the read: while the parent holds a write end, the pipe never reports its end
  // and a successful start would hang here.
  close(report[1]);
  int err = 0;
  ssize_t n;
  do n = read(report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == sizeof err) {
    // Collects the failed child here, as no Terminal will ever carry its pid.
    waitpid(pid, nullptr, 0);
    close(master);
    return base::fail(base::ErrorKind::not_found, "cannot run " + argv[0] + ": " + std::strerror(err));
  }
  // Non-blocking, since the event loop reads and writes until EAGAIN and would otherwise stall.
  // Close-on-exec keeps programs started later from inheriting this master.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);

  t.pid = pid;
  t.master = master;
  t.argv = argv;
  t.cwd = cwd;
  t.cols = req.cols;
  t.rows = req.rows;
  t.screen = std::make_unique<Screen>(req.rows, req.cols);
  t.created_ms = now_ms();
  return {};
}

json::value foreground_record(const std::optional<ForegroundProcess>& f) {
  if (!f) return nullptr;
  json::array argv;
  for (auto& a : f->argv) argv.emplace_back(a);
  json::object o;
  o["pid"] = f->pid;
  o["name"] = f->name;
  o["argv"] = std::move(argv);
  o["cwd"] = f->cwd;
  return o;
}

json::value ended_record(const Terminal& t) {
  json::object o;
  o["reason"] = opt(t.reason);
  o["exit_code"] = t.exit_code ? json::value(*t.exit_code) : json::value(nullptr);
  o["signal"] = t.signal ? json::value(*t.signal) : json::value(nullptr);
  o["finished_ms"] = t.finished_ms ? json::value(*t.finished_ms) : json::value(nullptr);
  return o;
}

json::value terminal_record(const Terminal& t) {
  json::object labels;
  for (auto& [k, v] : t.labels) labels[k] = v;
  json::array argv;
  for (auto& a : t.argv) argv.emplace_back(a);
  json::object o;
  o["address"] = t.address;
  o["name"] = opt(t.name);
  o["labels"] = std::move(labels);
  o["argv"] = std::move(argv);
  o["cwd"] = t.cwd;
  o["keep"] = t.keep;
  o["state"] = t.live ? "live" : "finished";
  // Null once finished, because the system may give the number to another process.
  o["pid"] = t.live && t.pid > 0 ? json::value(std::uint32_t(t.pid)) : json::value(nullptr);
  o["exit_code"] = t.exit_code ? json::value(*t.exit_code) : json::value(nullptr);
  o["signal"] = t.signal ? json::value(*t.signal) : json::value(nullptr);
  o["reason"] = opt(t.reason);
  o["created_ms"] = t.created_ms;
  o["finished_ms"] = t.finished_ms ? json::value(*t.finished_ms) : json::value(nullptr);
  o["screen"] = "exact";
  o["cols"] = t.cols;
  o["rows"] = t.rows;
  o["identity"] = "";
  o["status"] = t.status;
  o["status_ms"] = t.status_ms ? json::value(*t.status_ms) : json::value(nullptr);
  o["records"] = json::object();
  o["turn"] = 0;
  // Follows status, so a "clear" report turns it false again while status_ms keeps the time of
  // that report.
  o["reported"] = !t.status.is_null();
  o["title"] = t.title;
  o["parent"] = opt(t.parent);
  o["notify"] = t.notify;
  o["die_with_parent"] = t.die_with_parent;
  o["rm"] = t.rm;
  o["foreground"] = t.live ? foreground_record(t.foreground) : json::value(nullptr);
  o["template"] = nullptr;
  o["submit"] = nullptr;
  o["stop"] = nullptr;
  o["paste_gap_ms"] = nullptr;
  o["first_message"] = nullptr;
  return o;
}

std::optional<ForegroundProcess> read_foreground(const Terminal& t) {
  if (!t.live || t.master < 0) return std::nullopt;
  pid_t group = tcgetpgrp(t.master);
  // With no foreground group to be had, the program that was started stands in for it.
  if (group <= 0) group = t.pid;
  std::string dir = "/proc/" + std::to_string(group);
  ForegroundProcess f;
  f.pid = group;
  f.name = read_small(dir + "/comm");
  while (!f.name.empty() && (f.name.back() == '\n')) f.name.pop_back();
  std::string cmdline = read_small(dir + "/cmdline");
  std::size_t start = 0;
  // Arguments end in NUL: "ls\0-l\0" gives "ls" and "-l", and start then equals the size of 6, so
  // no empty argument follows.
  while (start < cmdline.size()) {
    auto end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    f.argv.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  char buf[4096];
  // readlink adds no terminator, so the length comes from n; on failure cwd stays empty.
  ssize_t n = readlink((dir + "/cwd").c_str(), buf, sizeof buf);
  if (n > 0) f.cwd.assign(buf, std::size_t(n));
  if (f.name.empty() && f.argv.empty()) return std::nullopt;  // gone meanwhile
  return f;
}

// The two empty results differ: nullopt means the body is ignored, while a JSON null is a real
// report that erases the status. A repeated key keeps its last value.
std::optional<json::value> parse_status_report(std::string_view body) {
  constexpr std::string_view prefix = "7501;";
  if (body.substr(0, prefix.size()) != prefix) return std::nullopt;
  body.remove_prefix(prefix.size());
  std::map<std::string, std::string> parts;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    auto end = body.find(':', pos);
    if (end == std::string_view::npos) end = body.size();
    auto part = body.substr(pos, end - pos);
    auto eq = part.find('=');
    // Splits at the first '=' only, so base64 padding at the end of msg survives. Parts without
    // '=' are skipped.
    if (eq != std::string_view::npos) parts[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
    pos = end + 1;
  }
  auto state = parts.find("state");
  if (state == parts.end() || state->second.empty()) return std::nullopt;
  if (state->second == "clear") return json::value(nullptr);
  json::object s;
  s["state"] = state->second;
  s["kind"] = parts.count("kind") ? json::value(parts["kind"]) : json::value(nullptr);
  json::value progress = nullptr;
  if (auto p = parts.find("progress"); p != parts.end()) {
    char* end = nullptr;
    long v = std::strtol(p->second.c_str(), &end, 10);
    // Trailing text or a value outside 0 to 255 leaves progress null: "40" gives 40, "40%" and
    // "256" give null.
    if (end && *end == 0 && v >= 0 && v <= 255) progress = v;
  }
  s["progress"] = progress;
  s["app"] = parts.count("app") ? parts["app"] : std::string();
  s["title"] = parts.count("title") ? parts["title"] : std::string();
  std::string msg;
  if (auto m = parts.find("msg"); m != parts.end()) {
    bool ok = false;
    msg = base64_decode(m->second, ok);
    // Text that does not decode, such as "two words" with its space, is passed on as written.
    if (!ok) msg = m->second;
  }
  s["msg"] = msg;
  return json::value(std::move(s));
}

}  // namespace olva::wexel_core
