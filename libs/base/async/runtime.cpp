#include "base/async/runtime.h"

#include <boost/asio/multiple_exceptions.hpp>

#include "base/async/notifier.h"
#include "base/log/crash.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <list>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace olva::base::async {
namespace {

thread_local Runtime* tls_runtime = nullptr;
std::mutex g_mutex;
std::vector<Runtime*> g_runtimes;  // alive, oldest first

std::size_t cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

namespace {

/// A cancelled task ends with operation_aborted: that is its normal way out, not a failure. Asio
/// folds the errors of several waits cancelled together into one multiple_exceptions, whose first
/// error tells.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (const boost::asio::multiple_exceptions& e) {
    auto first = e.first_exception();
    return first && is_cancellation(first);
  } catch (...) {
    return false;  // any other exception is a failure, reported below
  }
}

}  // namespace

void report_task_failure(std::exception_ptr error) noexcept {
  if (!error || is_cancellation(error)) return;
  // A task that threw ends alone, but counts as a panic: logged, and the process's first one recorded.
  std::string message = log::panic_message(error);
  log::report_panic(message, std::nullopt);
  std::fprintf(stderr, "olva: a background task failed: %s\n", message.c_str());
}

// ---- the blocking pool ----

namespace detail {

struct BlockingPool::State {
  struct Job {
    std::stop_source stop;
    std::move_only_function<void()> run;
  };
  std::mutex mutex;
  std::condition_variable wake;   // a job was queued, or the pool stops
  std::condition_variable ended;  // a worker ended
  std::deque<Job> queue;
  std::list<std::stop_source> running;
  std::size_t workers = 0;
  std::size_t idle = 0;  // workers waiting for a job
  std::size_t limit = 0;
  bool stopping = false;

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (stopping) break;
      Job job = std::move(queue.front());
      queue.pop_front();
      auto mine = running.insert(running.end(), job.stop);
      lock.unlock();
      job.run();
      job.run = nullptr;  // what the job owned is released off the lock
      lock.lock();
      running.erase(mine);
    }
    --workers;
    ended.notify_all();
  }
};

ServingRuntime::ServingRuntime(Runtime* rt) : previous_(tls_runtime) { tls_runtime = rt; }
ServingRuntime::~ServingRuntime() { tls_runtime = previous_; }

BlockingPool::BlockingPool(std::size_t threads) : state_(std::make_shared<State>()) { state_->limit = threads; }

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

void BlockingPool::post(std::stop_source stop, std::move_only_function<void()> job) {
  bool another = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->queue.push_back(State::Job{std::move(stop), std::move(job)});
    // Threads start as the work needs them: one more when no worker waits for this job, up to the
    // limit; once started a worker stays until shutdown.
    if (state_->idle < state_->queue.size() && state_->workers < state_->limit) {
      ++state_->workers;
      another = true;
    }
  }
  if (!another) {
    state_->wake.notify_one();
    return;
  }
  try {
    // Each worker holds the state: one left behind at shutdown still finds it when its job ends.
    std::thread([s = state_] { s->work(); }).detach();
  } catch (const std::system_error&) {
    bool none = false;
    {
      std::lock_guard lock(state_->mutex);
      none = --state_->workers == 0;
    }
    if (none) throw;  // nothing would ever run the job: the caller learns it cannot be done
    state_->wake.notify_one();
  }
}

std::size_t BlockingPool::shutdown(std::chrono::milliseconds limit) {
  std::deque<State::Job> dropped;
  std::unique_lock lock(state_->mutex);
  if (!state_->stopping) {
    state_->stopping = true;
    dropped.swap(state_->queue);
    for (auto& stop : state_->running) stop.request_stop();
    state_->wake.notify_all();
  }
  state_->ended.wait_for(lock, limit, [&] { return state_->running.empty(); });
  std::size_t stuck = state_->running.size();
  lock.unlock();
  return stuck;
}

}  // namespace detail

// ---- the runtime ----

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads, std::chrono::milliseconds blocking_join_limit)
    // Never the hint 1: it would keep handlers posted on the io thread in that thread's own queue,
    // out of reach of a thread started for it while it is blocked (see BlockedThread).
    : io_(static_cast<int>(std::max<std::size_t>(2, threads == 0 ? cores() : threads))),
      work_(boost::asio::make_work_guard(io_)),
      pool_(blocking_threads == 0 ? std::max<std::size_t>(4, cores()) : blocking_threads),
      blocking_join_limit_(blocking_join_limit) {
  std::signal(SIGPIPE, SIG_IGN);
  {
    std::lock_guard lock(g_mutex);
    g_runtimes.push_back(this);
  }
  if (threads == 0) threads = cores();
  std::lock_guard lock(threads_mutex_);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) start_thread();
}

void Runtime::start_thread() {
  threads_.emplace_back([this] {
    tls_runtime = this;
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler outside any task threw; keep serving the others.
        report_task_failure(std::current_exception());
      }
    }
  });
}

Runtime* Runtime::owning(boost::asio::io_context* io) {
  if (!io) return nullptr;
  if (tls_runtime && &tls_runtime->io_ == io) return tls_runtime;
  std::lock_guard lock(g_mutex);
  for (Runtime* rt : g_runtimes)
    if (&rt->io_ == io) return rt;
  return nullptr;
}

Runtime::BlockedThread::BlockedThread(Runtime& rt) : rt_(rt) {
  std::lock_guard lock(rt_.threads_mutex_);
  ++rt_.blocked_threads_;
  // Keep one thread free to run the tasks this one waits for; it stays until shutdown.
  if (!rt_.stopped_ && rt_.blocked_threads_ >= rt_.threads_.size()) rt_.start_thread();
}

Runtime::BlockedThread::~BlockedThread() {
  std::lock_guard lock(rt_.threads_mutex_);
  --rt_.blocked_threads_;
}

Runtime::~Runtime() {
  shutdown();
  std::lock_guard lock(g_mutex);
  std::erase(g_runtimes, this);
}

Runtime& Runtime::current() {
  if (tls_runtime) return *tls_runtime;
  std::lock_guard lock(g_mutex);
  // Outside the runtime's threads only a lone runtime is unambiguous (a program's main thread).
  if (g_runtimes.size() != 1) {
    std::fprintf(stderr, g_runtimes.empty() ? "olva: no asynchronous runtime is running\n"
                                            : "olva: this thread belongs to none of the running asynchronous runtimes\n");
    std::abort();
  }
  return *g_runtimes.front();
}

void Runtime::spawn(Task<void> task) {
  boost::asio::co_spawn(make_strand(), std::move(task), report_task_failure);
}

void Runtime::check_not_on_runtime_thread() const {
  if (tls_runtime == this)
    throw std::logic_error("block_on called from a thread of the runtime it would wait for");
}

void Runtime::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  work_.reset();
  io_.stop();
  detail::wake_blocked_task_sets();
  {
    // No thread is added once stopped_ is set, so the list is complete here.
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  if (std::size_t stuck = pool_.shutdown(blocking_join_limit_)) {
    // A job that ignores its stop token must not hang the process's exit: its thread is left.
    std::fprintf(stderr, "olva: %zu blocking job(s) still running at shutdown were left behind\n", stuck);
  }
  // Tasks parked on channels hold no asio operation, so the context would not destroy them.
  detail::drop_parked_waits(&io_);
}

}  // namespace olva::base::async
