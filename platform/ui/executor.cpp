/*
 * Runs UI work one piece at a time from a mutex-guarded queue, and slow jobs on a pool whose
 * results are posted back to that queue. A due timer does not resume its task directly: it posts
 * the wake-up, which takes its turn behind work already queued. Shutdown closes the queue first,
 * so later posts are refused while the rest is torn down.
 */
#include "ui/executor.h"

#include <cstdio>
#include <exception>

namespace olva::ui {

namespace detail {
void report_detached_failure(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "olva: a UI task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "olva: a UI task failed\n");
  }
}
}  // namespace detail

// False for a default-made dispatcher, which has no queue, and after shutdown. The closed flag is
// read under the same lock that shut_down sets it under, so nothing is queued once the queue has
// been emptied.
bool Dispatcher::post(std::move_only_function<void()> fn) const {
  if (!q_) return false;
  {
    std::lock_guard lock(q_->mutex);
    if (q_->closed) return false;
    q_->items.push_back(std::move(fn));
    ++q_->posts;
  }
  // Both kinds of waiter share this condition with different predicates, so all are woken.
  q_->wake.notify_all();
  return true;
}

ForegroundExecutor::ForegroundExecutor(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), queue_(std::make_shared<detail::PostQueue>()) {}

ForegroundExecutor::~ForegroundExecutor() { shut_down(); }

void ForegroundExecutor::shut_down() {
  // What was queued is moved out and destroyed after the lock is released, because a runnable's
  // destructor may post and the mutex is not recursive.
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->items);
  }
  dropped.clear();
  // Tasks destroyed here erase their own timers, so the list is cleared after them.
  detached_.destroy_all();
  timers_.clear();
}

bool ForegroundExecutor::run_queued() {
  bool any = false;
  for (;;) {
    std::move_only_function<void()> fn;
    {
      std::lock_guard lock(queue_->mutex);
      if (queue_->items.empty()) break;
      fn = std::move(queue_->items.front());
      queue_->items.pop_front();
    }
    any = true;
    ++depth_;
    fn();
    fn = nullptr;  // what the runnable held ends inside it, before the hook
    --depth_;
    // A run_queued called from inside a runnable leaves depth_ above zero, so the hook waits for
    // the outermost runnable.
    if (depth_ == 0 && after_runnable_) after_runnable_();
  }
  return any;
}

bool ForegroundExecutor::fire_due_timers() {
  auto now = clock_->now();
  bool any = false;
  // Keys order by deadline, then by arming sequence, so two timers due at the same instant are
  // posted in the order they were armed.
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto waker = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    post([waker = std::move(waker)] { waker->wake(); });
    any = true;
  }
  return any;
}

std::optional<Instant> ForegroundExecutor::next_deadline() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

std::uint64_t ForegroundExecutor::post_count() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->posts;
}

void ForegroundExecutor::wait_for_post(std::uint64_t seen) {
  std::unique_lock lock(queue_->mutex);
  queue_->wake.wait(lock, [&] { return queue_->posts != seen || queue_->closed; });
}

void ForegroundExecutor::wait_for_work(std::optional<Instant> deadline) {
  std::unique_lock lock(queue_->mutex);
  auto ready = [&] { return !queue_->items.empty() || queue_->closed; };
  if (deadline) {
    auto wait = *deadline - clock_->now();
    if (wait > Duration::zero()) queue_->wake.wait_for(lock, wait, ready);
  } else {
    queue_->wake.wait(lock, ready);
  }
}

// The deadline is fixed at the call, so a later start of the task does not lengthen the wait.
Task<void> ForegroundExecutor::timer(Duration delay) { return timer_until(now() + delay); }

Task<void> ForegroundExecutor::timer_until(Instant deadline) { co_await TimerWait{this, deadline}; }

void ForegroundExecutor::TimerWait::await_suspend(std::coroutine_handle<> h) {
  waker->handle = h;
  waker->armed = true;
  key.emplace(deadline, exec->timer_seq_++);
  exec->timers_.emplace(*key, waker);
}

ForegroundExecutor::TimerWait::~TimerWait() {
  // Withdrawn (the task was dropped at this wait): the timer leaves the list and a firing already
  // queued finds the waker disarmed.
  waker->armed = false;
  // No key means the wait never suspended; after a firing the key is already gone and erase does
  // nothing.
  if (key) exec->timers_.erase(*key);
}

BackgroundExecutor::BackgroundExecutor(ForegroundExecutor& foreground, std::size_t threads)
    : dispatcher_(foreground.dispatcher()) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
}

BackgroundExecutor::~BackgroundExecutor() { shut_down(); }

void BackgroundExecutor::shut_down() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& job : jobs_) job.stop.request_stop();
    jobs_.clear();
    for (auto& s : running_) s.request_stop();
  }
  wake_.notify_all();
  // The lock is released by now, since a worker needs it to finish; a second call finds no threads
  // to join.
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void BackgroundExecutor::submit(std::stop_source stop, std::move_only_function<void(std::stop_token)> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(Job{std::move(stop), std::move(job)});
    // Lowered by delivered(), which the result's runnable calls on the UI thread, not when the job
    // function returns.
    ++outstanding_;
  }
  wake_.notify_one();
}

void BackgroundExecutor::delivered() {
  std::lock_guard lock(mutex_);
  if (outstanding_ > 0) --outstanding_;
}

std::size_t BackgroundExecutor::outstanding() const {
  std::lock_guard lock(mutex_);
  return outstanding_;
}

bool BackgroundExecutor::run_pending() {
  if (!threads_.empty()) return false;
  bool any = false;
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    any = true;
    job.run(job.stop.get_token());
  }
  return any;
}

void BackgroundExecutor::worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // This copy shares its stop state with the job, which lets shut_down reach a job already off
      // the queue.
      running_.push_back(job.stop);
    }
    job.run(job.stop.get_token());
    job.run = nullptr;
    std::lock_guard lock(mutex_);
    for (auto it = running_.begin(); it != running_.end(); ++it) {
      if (it->get_token() == job.stop.get_token()) {
        running_.erase(it);
        break;
      }
    }
  }
}

}  // namespace olva::ui
