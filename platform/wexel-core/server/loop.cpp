/*
 * Turns descriptor readiness, signals and due timers into callbacks on the one thread that calls
 * run(). Each turn waits in epoll until a descriptor is ready or the nearest timer is due, calls
 * the ready handlers in two passes, then the due timers. Signals arrive through a descriptor
 * watched like the others. Callbacks may add or remove watches and timers while the loop is
 * running.
 */
#include "server/loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace olva::wexel_core {

EventLoop::EventLoop() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Blocked signals stay pending for the signalfd instead of taking their default action. Children
  // inherit this mask through fork and exec.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  watch(signal_fd_, EPOLLIN, [this](std::uint32_t) {
    signalfd_siginfo info;
    bool child = false, end = false;
    // Pending signals of one kind merge, so a single SIGCHLD may stand for several children; the
    // callback runs once per batch.
    while (read(signal_fd_, &info, sizeof info) == sizeof info) {
      if (int(info.ssi_signo) == SIGCHLD)
        child = true;
      else
        end = true;
    }
    if (child && child_exit_) child_exit_();
    if (end && termination_) termination_();
  });
}

EventLoop::~EventLoop() {
  if (signal_fd_ >= 0) close(signal_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

void EventLoop::watch(int fd, std::uint32_t events, FdHandler handler, Order order) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  bool existed = handlers_.count(fd) != 0;
  handlers_[fd] = std::make_shared<Watch>(Watch{std::move(handler), order});
  epoll_ctl(epoll_fd_, existed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
}

void EventLoop::modify(int fd, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::unwatch(int fd) {
  if (handlers_.erase(fd)) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

std::uint64_t EventLoop::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto id = next_timer_++;
  auto at = Clock::now() + delay;
  timers_[id] = {at, std::move(fn)};
  timer_order_.emplace(at, id);
  return id;
}

// Leaves the id behind in `timer_order_`; run() discards ids that `timers_` no longer knows.
void EventLoop::cancel(std::uint64_t timer) { timers_.erase(timer); }

void EventLoop::on_child_exit(std::function<void()> fn) { child_exit_ = std::move(fn); }

void EventLoop::on_termination(std::function<void()> fn) { termination_ = std::move(fn); }

void EventLoop::run() {
  running_ = true;
  std::vector<epoll_event> events(64);
  while (running_) {
    int timeout = -1;
    while (!timer_order_.empty() && !timers_.count(timer_order_.begin()->second))
      timer_order_.erase(timer_order_.begin());
    if (!timer_order_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer_order_.begin()->first -
                                                                          Clock::now());
      // The cast cuts off fractions, so one is added to avoid waking early and spinning: 3.7 ms
      // left waits 4 ms.
      timeout = left.count() < 0 ? 0 : int(left.count()) + 1;
    }
    int n = epoll_wait(epoll_fd_, events.data(), int(events.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    for (auto order : {Order::first, Order::bulk})
      for (int i = 0; i < n && running_; ++i) {
        // Looked up afresh for each event, since an earlier handler in this turn may have
        // unwatched the descriptor.
        auto it = handlers_.find(events[i].data.fd);
        if (it == handlers_.end() || it->second->order != order) continue;
        auto watch = it->second;  // the handler may unwatch itself
        watch->handler(events[i].events);
      }
    auto now = Clock::now();
    while (running_ && !timer_order_.empty() && timer_order_.begin()->first <= now) {
      auto id = timer_order_.begin()->second;
      timer_order_.erase(timer_order_.begin());
      auto t = timers_.find(id);
      if (t == timers_.end()) continue;
      auto fn = std::move(t->second.second);
      // Removed before the call, so the callback may freely set or cancel timers.
      timers_.erase(t);
      fn();
    }
  }
}

}  // namespace olva::wexel_core
