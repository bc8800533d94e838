#include "base/async/runtime.h"

#include "base/async/notifier.h"
#include "base/log/crash.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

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

void report_task_failure(std::exception_ptr error) noexcept {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return;
  } catch (...) {
  }
  // A task that threw ends alone, but counts as a panic: logged, and the process's first one recorded.
  std::string message = log::panic_message(error);
  log::report_panic(message, std::nullopt);
  std::fprintf(stderr, "olva: a background task failed: %s\n", message.c_str());
}

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : io_(static_cast<int>(threads == 0 ? cores() : threads)),
      work_(boost::asio::make_work_guard(io_)),
      pool_(blocking_threads == 0 ? std::max<std::size_t>(4, cores()) : blocking_threads) {
  std::signal(SIGPIPE, SIG_IGN);
  {
    std::lock_guard lock(g_mutex);
    g_runtimes.push_back(this);
  }
  if (threads == 0) threads = cores();
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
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
}

Runtime::~Runtime() {
  shutdown();
  std::lock_guard lock(g_mutex);
  std::erase(g_runtimes, this);
}

Runtime& Runtime::current() {
  if (tls_runtime) return *tls_runtime;
  std::lock_guard lock(g_mutex);
  if (g_runtimes.empty()) {
    std::fprintf(stderr, "olva: no asynchronous runtime is running\n");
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
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  pool_.stop();
  pool_.join();
  // Tasks parked on channels hold no asio operation, so the context would not destroy them.
  detail::drop_parked_waits(&io_);
}

}  // namespace olva::base::async
