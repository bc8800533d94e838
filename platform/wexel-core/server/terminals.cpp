// Terminal processes: output, input, size, exit, kill and removal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cerrno>

#include "server/server.h"

namespace olva::wexel_core {

namespace json = boost::json;

namespace {
constexpr std::size_t kMaxInput = 16u * 1024u * 1024u;
// Feeding output to the screen model is the costly part of a turn of the loop (about a
// millisecond per KiB of short lines). A terminal that always has output gets 1 KiB per turn, so
// requests and the other terminals wait for at most that share of each busy terminal.
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kReadPerTurn = 1024;
// After the program has exited, what it wrote last is read in bigger steps: nothing is waiting
// to be produced any more, only a bounded backlog to drain.
constexpr std::size_t kDrainPerCheck = 16 * kReadChunk;
}

Terminal* Server::terminal_by_address(std::string_view address) const {
  for (auto& t : terminals_)
    if (t->address == address) return t.get();
  return nullptr;
}

Terminal* Server::terminal_by_pid(pid_t pid) const {
  for (auto& t : terminals_)
    if (t->live && t->pid == pid) return t.get();
  return nullptr;
}

void Server::watch_terminal(Terminal& t) {
  Terminal* raw = &t;
  loop_.watch(t.master, EPOLLIN, [this, raw](std::uint32_t ev) {
    if (ev & EPOLLOUT) flush_input(*raw);
    if (raw->master >= 0 && !raw->master_hup && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)))
      terminal_readable(*raw, kReadPerTurn);
  }, EventLoop::Order::bulk);
}

void Server::terminal_readable(Terminal& t, std::size_t budget) {
  char buf[kReadChunk];
  while (budget > 0 && t.master >= 0 && !t.master_hup) {
    ssize_t n = ::read(t.master, buf, std::min(sizeof buf, budget));
    if (n > 0) {
      budget -= std::size_t(n);
      terminal_output(t, std::string_view(buf, std::size_t(n)));
      continue;
    }
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0 && errno == EINTR) continue;
    // EIO: every slave end is closed.
    t.master_hup = true;
    loop_.unwatch(t.master);
    if (t.wait_status) finish(t, *t.wait_status);
    return;
  }
}

void Server::terminal_output(Terminal& t, std::string_view bytes) {
  for (auto& body : t.osc.scan(bytes)) {
    if (body.rfind("0;", 0) == 0 || body.rfind("2;", 0) == 0) {
      std::string title = body.substr(2);
      if (title != t.title) {
        t.title = title;
        json::object d;
        d["title"] = title;
        emit("title", &t, std::move(d));
      }
    } else if (auto status = parse_status_report(body)) {
      t.status = *status;
      t.status_ms = now_ms();
      json::object d;
      d["status"] = t.status;
      d["records"] = json::object();
      d["reported"] = !t.status.is_null();
      emit("status", &t, std::move(d));
    }
  }
  t.screen->feed(bytes);
  std::string answers = t.screen->take_answers();
  bool typed = false;
  for (auto* a : t.attached) typed = typed || !a->observe;
  // An attached view answers the program's queries itself; without one, the model does.
  if (!answers.empty() && !typed) write_input(t, answers);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> targets;
  for (auto* a : t.attached) targets.emplace_back(a->conn->serial, a->id);
  for (auto [serial, id] : targets) {
    Connection* c = find_connection(serial);
    if (!c) continue;
    if (auto it = c->channels.find(id); it != c->channels.end()) channel_send(*it->second, bytes);
  }
}

void Server::write_input(Terminal& t, std::string_view bytes) {
  if (bytes.empty() || !t.live || t.master < 0) return;
  if (t.input.empty()) {
    ssize_t n = ::write(t.master, bytes.data(), bytes.size());
    if (n > 0) bytes.remove_prefix(std::size_t(n));
    if (bytes.empty()) return;
  }
  if (t.input.size() + bytes.size() > kMaxInput) return;  // a program that reads nothing
  t.input.append(bytes);
  if (!t.master_hup) loop_.modify(t.master, EPOLLIN | EPOLLOUT);
}

void Server::flush_input(Terminal& t) {
  while (!t.input.empty() && t.master >= 0) {
    ssize_t n = ::write(t.master, t.input.data(), t.input.size());
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      t.input.clear();
      break;
    }
    t.input.erase(0, std::size_t(n));
  }
  if (t.master >= 0 && !t.master_hup) loop_.modify(t.master, EPOLLIN);
}

void Server::resize(Terminal& t, std::uint16_t cols, std::uint16_t rows) {
  if (cols == t.cols && rows == t.rows) return;
  t.cols = cols;
  t.rows = rows;
  if (t.master >= 0) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ioctl(t.master, TIOCSWINSZ, &ws);
  }
  t.screen->resize(rows, cols);
  json::object d;
  d["cols"] = cols;
  d["rows"] = rows;
  emit("size", &t, std::move(d));
  std::string notice;
  put_u16_le(notice, cols);
  put_u16_le(notice, rows);
  std::vector<std::pair<Connection*, std::uint32_t>> targets;
  for (auto* a : t.attached)
    if (a->resize_notifications) targets.emplace_back(a->conn, a->id);
  for (auto [c, id] : targets)
    if (!c->closed) send_frame(*c, id, kWord, notice);
}

void Server::reap_children() {
  int st = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
    Terminal* t = terminal_by_pid(pid);
    if (!t || t->wait_status) continue;
    t->wait_status = st;
    settle_exit(*t, st, 0);
  }
}

void Server::settle_exit(Terminal& t, int wait_status, int checks) {
  // The program has exited, but the pseudo-terminal may still be delivering what it wrote last:
  // read until every slave end is closed, or for a short while when a leftover child keeps one.
  std::string address = t.address;
  terminal_readable(t, kDrainPerCheck);
  Terminal* x = terminal_by_address(address);  // a finished `rm` terminal is gone already
  if (!x || !x->live) return;
  if (x->master_hup || checks >= 12) {
    finish(*x, wait_status);
    return;
  }
  loop_.after(std::chrono::milliseconds(20), [this, address, wait_status, checks] {
    if (Terminal* x = terminal_by_address(address); x && x->live) settle_exit(*x, wait_status, checks + 1);
  });
}

void Server::finish(Terminal& t, int st) {
  if (!t.live) return;
  t.live = false;
  if (WIFEXITED(st)) {
    t.exit_code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    t.signal = WTERMSIG(st);
  }
  t.reason = stopping_ ? "server_stop" : t.killing ? "killed" : WIFSIGNALED(st) ? "signaled" : "exited";
  t.finished_ms = now_ms();
  t.foreground.reset();
  if (t.kill_timer) loop_.cancel(t.kill_timer);
  if (t.master >= 0) {
    loop_.unwatch(t.master);
    close(t.master);
    t.master = -1;
  }
  t.input.clear();
  json::value ended = ended_record(t);
  emit("finished", &t, ended);

  std::string ended_text = json_text(ended);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> attached;
  for (auto* a : t.attached) attached.emplace_back(a->conn->serial, a->id);
  for (auto [serial, id] : attached) {
    Connection* c = find_connection(serial);
    if (!c) continue;
    if (auto it = c->channels.find(id); it != c->channels.end()) {
      channel_flush(*it->second);  // output first, then the end
      if (auto again = c->channels.find(id); again != c->channels.end()) drop_channel(*again->second, true, ended_text);
    }
  }
  t.attached.clear();

  std::vector<KillWaiter> waiting;
  for (auto it = kill_waiters_.begin(); it != kill_waiters_.end();) {
    if (it->terminal == t.address) {
      waiting.push_back(std::move(*it));
      it = kill_waiters_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& w : waiting)
    if (Connection* c = find_connection(w.connection)) reply(*c, w.id, terminal_record(t));

  for (auto& child : terminals_)
    if (child->live && child->die_with_parent && child->parent == t.address && !child->killing) {
      child->killing = true;
      signal_terminal(*child, SIGHUP);
      signal_terminal(*child, SIGTERM);
    }

  bool any_live = false;
  for (auto& x : terminals_) any_live = any_live || x->live;
  if (stopping_ && !any_live) loop_.after(std::chrono::milliseconds(0), [this] { end_stop(); });
  if (t.rm) remove_terminal(t);
}

void Server::remove_terminal(Terminal& t) {
  emit("removed", &t, nullptr);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> attached;
  for (auto* a : t.attached) attached.emplace_back(a->conn->serial, a->id);
  for (auto [serial, id] : attached)
    if (Connection* c = find_connection(serial))
      if (auto it = c->channels.find(id); it != c->channels.end()) drop_channel(*it->second, true);
  if (t.master >= 0) {
    loop_.unwatch(t.master);
    close(t.master);
    t.master = -1;
  }
  for (auto it = terminals_.begin(); it != terminals_.end(); ++it)
    if (it->get() == &t) {
      terminals_.erase(it);
      break;
    }
}

void Server::signal_terminal(Terminal& t, int sig) {
  if (!t.live || t.pid <= 0) return;
  // The program leads its own session and process group; jobs it put in the foreground have
  // another group, which gets the signal too.
  ::kill(-t.pid, sig);
  if (t.master >= 0) {
    pid_t group = tcgetpgrp(t.master);
    if (group > 0 && group != t.pid) ::kill(-group, sig);
  }
}

void Server::poll_foreground() {
  std::vector<std::string> changed;
  for (auto& t : terminals_) {
    if (!t->live) continue;
    auto fg = read_foreground(*t);
    if (fg != t->foreground) {
      t->foreground = fg;
      changed.push_back(t->address);
    }
  }
  for (auto& address : changed)
    if (Terminal* t = terminal_by_address(address)) emit("foreground", t, foreground_record(t->foreground));
  if (!stopping_) loop_.after(std::chrono::milliseconds(500), [this] { poll_foreground(); });
}

void Server::begin_stop() {
  if (stopping_) return;
  stopping_ = true;
  loop_.unwatch(listen_fd_);
  close(listen_fd_);
  listen_fd_ = -1;
  ::unlink(options_.bound.c_str());
  bool any_live = false;
  for (auto& t : terminals_)
    if (t->live) {
      any_live = true;
      signal_terminal(*t, SIGHUP);
      signal_terminal(*t, SIGTERM);
    }
  if (!any_live) {
    loop_.after(std::chrono::milliseconds(0), [this] { end_stop(); });
    return;
  }
  loop_.after(std::chrono::milliseconds(1500), [this] {
    for (auto& t : terminals_) signal_terminal(*t, SIGKILL);
    loop_.after(std::chrono::milliseconds(200), [this] { end_stop(); });
  });
}

void Server::end_stop() {
  // Last words (the stop reply, final events) go out before the process ends.
  for (auto& [_, c] : connections_) {
    if (c->closed || c->out.empty()) continue;
    int flags = fcntl(c->fd, F_GETFL);
    fcntl(c->fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{0, 500000};
    setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    while (!c->out.empty()) {
      ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      c->out.erase(0, std::size_t(n));
    }
  }
  loop_.stop();
}

}  // namespace olva::wexel_core
