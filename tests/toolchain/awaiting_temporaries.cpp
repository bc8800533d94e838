// Shapes of an awaiting statement that g++ 12 compiles wrongly: each destroys a temporary of the
// statement twice (ASan reports a double free). Built by the tree's compiler every shape must pass.
// A task type of its own keeps the program quick to build; the faults are in the coroutine
// lowering, not in any library.
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

template <class T>
struct Task {
  struct promise_type {
    T value{};
    std::coroutine_handle<> next;
    Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        auto next = h.promise().next;
        return next ? next : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_value(T v) { value = std::move(v); }
    void unhandled_exception() { std::abort(); }
  };
  std::coroutine_handle<promise_type> handle;
  explicit Task(std::coroutine_handle<promise_type> h) : handle(h) {}
  Task(Task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  ~Task() {
    if (handle) handle.destroy();
  }
  bool await_ready() { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) {
    handle.promise().next = caller;
    return handle;
  }
  T await_resume() { return std::move(handle.promise().value); }
  T run() {
    handle.resume();
    return std::move(handle.promise().value);
  }
};

struct Request {  // an aggregate holding a string on the heap
  std::string text;
  bool flag;
};
struct Options {
  std::string name = std::string(64, 'o');
  int n = 1;
};

const std::string kLong(64, 'x');

Task<std::size_t> take_request(Request r) { co_return r.text.size(); }
Task<std::size_t> take_options(int extra, Options o = {}) { co_return o.name.size() + extra; }
Task<std::size_t> size_of(std::string s) { co_return s.size(); }
template <class F>
Task<std::size_t> call(F f) {
  co_return f();
}

Task<int> shape(int which) {
  std::size_t n = 0;
  std::string s = kLong;
  switch (which) {
    case 1:  // a capturing lambda written inside the awaited call
      n = co_await call([s] { return s.size(); });
      break;
    case 2:  // an aggregate made inside the awaited call
      n = co_await take_request(Request{kLong, true});
      break;
    case 3:  // a defaulted aggregate argument: nothing at the call site shows it
      n = co_await take_options(0);
      break;
    case 4: {  // a ?: whose result is a temporary, in the statement that awaits
      std::string out = co_await size_of(kLong) == 64 ? std::string(kLong) : std::string("no");
      n = out.size();
      break;
    }
  }
  co_return n == 64 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1, last = 4;
  if (argc > 1) first = last = std::atoi(argv[1]);
  int wrong = 0;
  for (int w = first; w <= last; ++w) {
    int r = shape(w).run();
    std::printf("shape %d: %s\n", w, r == 0 ? "ok" : "wrong result");
    wrong += r;
  }
  return wrong == 0 ? 0 : 1;
}
