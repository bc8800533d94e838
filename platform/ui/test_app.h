#pragma once
// The test application: the headless backend on a manual clock, run until idle on the calling
// thread. Time moves only through advance_clock / advance_to, and each timer fires at its own
// instant, so tests step through a Part's timings exactly.
//
//   TestApp t;
//   auto view = t.app().insert_entity(Counter{});
//   t.advance_clock(500ms);      // timers due by then fire, in order
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ui/application.h"
#include "ui/headless.h"
#include "ui/image.h"

namespace olva::ui {

class Frame;
class TextSystem;

struct TestAppOptions {
  /// 0: background jobs run on the test's thread while it runs until idle (deterministic).
  std::size_t background_threads = 0;
  /// What text is shaped with; none: Pango on the DejaVu fonts only.
  std::shared_ptr<TextSystem> text;
};

class TestApp {
 public:
  explicit TestApp(TestAppOptions options = {});
  ~TestApp();

  App& app() { return application_->app(); }
  HeadlessPlatform& platform() { return *platform_; }
  ManualClock& clock() { return *clock_; }
  FrameRecorder& recorder() { return recorder_; }
  Application& application() { return *application_; }
  Instant now() const { return clock_->now(); }

  /// Calls the launch callback as the application would, then runs until idle.
  void launch(const std::function<void(App&)>& on_launch);
  /// Runs `f(App&)` as an update, then runs until idle.
  template <class F>
  auto update(F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, App&>>) {
      app().update_app(f);
      run_until_idle();
    } else {
      auto r = app().update_app(f);
      run_until_idle();
      return r;
    }
  }
  /// Runs queued work, background jobs, effects and drawing until nothing is left to do now.
  void run_until_idle();
  /// Steps the clock by `d`, firing each timer due on the way at its own deadline.
  void advance_clock(Duration d) { advance_to(now() + d); }
  void advance_to(Instant t);

  /// Runs `task` on the foreground executor until idle and gives its value; stops the test
  /// program when the task has not ended by then.
  template <class T>
  T run(Task<T> task) {
    auto t = application_->foreground().spawn(std::move(task));
    run_until_idle();
    if (!t.is_ready()) {
      std::fprintf(stderr, "TestApp::run: the task did not end once the application was idle\n");
      std::abort();
    }
    return t.take();
  }

  /// The window's last frame (stops the test program when it has none).
  const Frame& frame(AnyWindowHandle handle);
  /// The window's last frame rasterised, at the window's scale.
  Image snapshot(AnyWindowHandle handle);
  /// The centre of the element with this id (path) in the last frame, where a click on it lands.
  Point center_of(AnyWindowHandle handle, std::string_view id);

  struct ClickOptions {
    MouseButton button = MouseButton::left;
    Modifiers modifiers;
    int click_count = 1;
  };
  /// Input, as a person gives it; each runs until idle. By element id, the pointer goes to the
  /// centre of what shows of the element in the last frame.
  void simulate_input(AnyWindowHandle handle, const InputEvent& event);
  void simulate_mouse_move(AnyWindowHandle handle, Point at, std::optional<MouseButton> pressed = std::nullopt,
                           Modifiers modifiers = {});
  void simulate_click(AnyWindowHandle handle, std::string_view id, const ClickOptions& options);
  void simulate_click(AnyWindowHandle handle, std::string_view id) { simulate_click(handle, id, ClickOptions{}); }
  void simulate_click_at(AnyWindowHandle handle, Point at, const ClickOptions& options);
  /// Presses on `from`, moves in `steps` to `to` and releases there.
  void simulate_drag(AnyWindowHandle handle, std::string_view from, std::string_view to, int steps = 4);
  void simulate_drag_between(AnyWindowHandle handle, Point from, Point to, int steps = 4);
  void simulate_scroll(AnyWindowHandle handle, std::string_view id, ScrollDelta delta);
  /// Types keystrokes written as in a keymap ("ctrl-k s", "shift-enter"), through the real keymap.
  void simulate_keystrokes(AnyWindowHandle handle, std::string_view keystrokes);
  /// Types text, a key for each character.
  void simulate_typing(AnyWindowHandle handle, std::string_view text);

  /// The backend's window of a handle (stops the test program for a closed one).
  HeadlessWindow& native(AnyWindowHandle handle);
  void simulate_bounds(AnyWindowHandle handle, Bounds bounds);
  void simulate_activate(AnyWindowHandle handle);
  void simulate_close(AnyWindowHandle handle);
  void simulate_open_urls(std::vector<std::string> urls);
  void simulate_notification_activated(NotificationActivation activation);

 private:
  std::shared_ptr<ManualClock> clock_;
  FrameRecorder recorder_;
  HeadlessPlatform* platform_;
  std::unique_ptr<Application> application_;
};

}  // namespace olva::ui
