// A coroutine that reads a thread_local, suspends, resumes on another thread and reads it again.
// clang keeps the address it computed before the suspension, so the second read sees the first
// thread's variable. Prints how many of the reads were stale; the tree's rule forbids the shape.
#include <atomic>
#include <coroutine>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

thread_local int t_marker = 0;

struct Fire {  // a detached coroutine
  struct promise_type {
    Fire get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
};

struct ResumeOnNewThread {  // resumes the coroutine on a thread of its own, then waits for it
  std::thread* worker;
  int marker;
  bool await_ready() { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    // The new thread resumes only once it is stored, so main can join every one of them.
    auto stored = std::make_shared<std::atomic<bool>>(false);
    *worker = std::thread([h, m = marker, stored] {
      stored->wait(false);
      t_marker = m;
      h.resume();
    });
    stored->store(true);
    stored->notify_one();
  }
  void await_resume() {}
};

Fire reader(int rounds, int* stale, std::thread* workers, std::atomic<bool>* done) {
  for (int i = 0; i < rounds; ++i) {
    int* before = &t_marker;
    co_await ResumeOnNewThread{&workers[i], i + 1};
    int* after = &t_marker;
    if (before == after || *after != i + 1) ++*stale;
  }
  done->store(true);
  done->notify_one();
}

}  // namespace

int main() {
  constexpr int kRounds = 50;
  std::thread workers[kRounds];
  int stale = 0;
  std::atomic<bool> done{false};
  reader(kRounds, &stale, workers, &done);
  done.wait(false);
  for (auto& w : workers)
    if (w.joinable()) w.join();
  std::printf("stale thread_local reads: %d of %d\n", stale, kRounds);
  return 0;
}
