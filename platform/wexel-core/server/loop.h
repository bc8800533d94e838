#pragma once
// A single-threaded epoll loop: file descriptors with callbacks, one-shot timers, SIGCHLD.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

namespace olva::wexel_core {

/// Runs callbacks for ready descriptors and due timers until stopped.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using FdHandler = std::function<void(std::uint32_t events)>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Descriptors whose handlers do bulk work (terminal output) run after the others in each
  /// turn, so a request that is ready is answered before the turn's bulk work, not after it.
  enum class Order { first, bulk };

  /// Watches `fd` for `events` (EPOLLIN, EPOLLOUT, ...), replacing an earlier watch.
  void watch(int fd, std::uint32_t events, FdHandler handler, Order order = Order::first);
  void modify(int fd, std::uint32_t events);
  void unwatch(int fd);

  /// Runs `fn` once after `delay`; the id cancels it.
  std::uint64_t after(std::chrono::milliseconds delay, std::function<void()> fn);
  void cancel(std::uint64_t timer);

  /// Calls `fn` whenever a child process may have exited (SIGCHLD, blocked for the whole process).
  void on_child_exit(std::function<void()> fn);
  /// Calls `fn` when the process is asked to end (SIGTERM, SIGINT, SIGHUP).
  void on_termination(std::function<void()> fn);

  void run();
  void stop() { running_ = false; }

 private:
  int epoll_fd_ = -1;
  int signal_fd_ = -1;
  bool running_ = false;
  struct Watch {
    FdHandler handler;
    Order order;
  };
  std::unordered_map<int, std::shared_ptr<Watch>> handlers_;
  std::multimap<Clock::time_point, std::uint64_t> timer_order_;
  std::unordered_map<std::uint64_t, std::pair<Clock::time_point, std::function<void()>>> timers_;
  std::uint64_t next_timer_ = 1;
  std::function<void()> child_exit_;
  std::function<void()> termination_;
};

}  // namespace olva::wexel_core
