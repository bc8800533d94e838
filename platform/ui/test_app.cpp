/*
 * Drives an application from a test: it builds one on a headless platform and a manual clock,
 * feeds it input and settles the resulting work before returning. Input goes through
 * simulate_input, which ends in run_until_idle, so a test can check the outcome straight after the
 * call. Calls that name an element take its position from the last frame, so the window must have
 * drawn one. A closed window, an unknown id or a malformed keystroke prints a message and aborts.
 */
#include "ui/test_app.h"

#include <algorithm>

#include "ui/frame.h"
#include "ui/raster.h"
#include "ui/text.h"

namespace olva::ui {

TestApp::TestApp(TestAppOptions options) : clock_(std::make_shared<ManualClock>()), recorder_(1024) {
  auto platform = std::make_unique<HeadlessPlatform>();
  // The raw pointer is taken before the move hands the platform over, so platform_ must not be
  // used once application_ is gone.
  platform_ = platform.get();
  application_ = std::make_unique<Application>(
      std::move(platform),
      ApplicationOptions{.clock = clock_, .background_threads = options.background_threads, .recorder = &recorder_});
  // Only the DejaVu fonts, so that text measures the same on every machine.
  application_->app().set_text_system(options.text ? options.text : pango_text_system({kDejaVuFolder}));
}

const Frame& TestApp::frame(AnyWindowHandle handle) {
  // Stays null both when the callback does not run and when the window has no frame yet, so the
  // two cases share the abort below.
  const Frame* f = nullptr;
  (void)app().update_window(handle, [&](Window& w, App&) { f = w.frame(); });
  if (!f) {
    std::fprintf(stderr, "TestApp: window %llu has drawn no elements\n", static_cast<unsigned long long>(handle.id()));
    std::abort();
  }
  return *f;
}

Image TestApp::snapshot(AnyWindowHandle handle) {
  const Frame& f = frame(handle);
  return rasterize(f.scene, f.viewport, native(handle).scale_factor(), kWhite);
}

Point TestApp::center_of(AnyWindowHandle handle, std::string_view id) {
  const LaidOutElement* e = frame(handle).find(id);
  if (!e) {
    std::fprintf(stderr, "TestApp: no element \"%.*s\" in the last frame\n", static_cast<int>(id.size()), id.data());
    std::abort();
  }
  // The part that shows: a row half scrolled out of its list is clicked where it is seen.
  return e->mask.size.width > 0 && e->mask.size.height > 0 ? e->mask.center() : e->bounds.center();
}

void TestApp::simulate_input(AnyWindowHandle handle, const InputEvent& event) {
  native(handle).simulate_input(event);
  run_until_idle();
}

void TestApp::simulate_mouse_move(AnyWindowHandle handle, Point at, std::optional<MouseButton> pressed,
                                  Modifiers modifiers) {
  simulate_input(handle, MouseMoveEvent{at, pressed, modifiers});
}

void TestApp::simulate_click_at(AnyWindowHandle handle, Point at, const ClickOptions& o) {
  // The pointer arrives before the press, and the application settles in between. The point is
  // fixed by then: an element that shifts in response to the move is not followed.
  simulate_mouse_move(handle, at, std::nullopt, o.modifiers);
  simulate_input(handle, MouseDownEvent{o.button, at, o.modifiers, o.click_count});
  simulate_input(handle, MouseUpEvent{o.button, at, o.modifiers, o.click_count});
}

void TestApp::simulate_click(AnyWindowHandle handle, std::string_view id, const ClickOptions& options) {
  simulate_click_at(handle, center_of(handle, id), options);
}

void TestApp::simulate_drag(AnyWindowHandle handle, std::string_view from, std::string_view to, int steps) {
  // Both centres are read before the press, so the drop point stays put even if the drag
  // rearranges the elements.
  simulate_drag_between(handle, center_of(handle, from), center_of(handle, to), steps);
}

void TestApp::simulate_drag_between(AnyWindowHandle handle, Point a, Point b, int steps) {
  simulate_mouse_move(handle, a);
  simulate_input(handle, MouseDownEvent{MouseButton::left, a, {}, 1});
  // Zero or negative steps become one, which avoids a division by zero and still gives one move
  // before the release.
  steps = std::max(1, steps);
  for (int i = 1; i <= steps; ++i) {
    // Counts from 1 so that the last move lands on b. Dragging from x 0 to 100 in 4 steps moves to
    // 25, 50, 75 and 100.
    float t = static_cast<float>(i) / static_cast<float>(steps);
    simulate_mouse_move(handle, {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}, MouseButton::left);
  }
  simulate_input(handle, MouseUpEvent{MouseButton::left, b, {}, 1});
}

void TestApp::simulate_scroll(AnyWindowHandle handle, std::string_view id, ScrollDelta delta) {
  Point at = center_of(handle, id);
  simulate_input(handle, ScrollWheelEvent{at, delta, {}, TouchPhase::moved});
}

void TestApp::simulate_keystrokes(AnyWindowHandle handle, std::string_view keystrokes) {
  // The whole string is parsed first, so a malformed one aborts before any key is sent.
  auto keys = parse_keystrokes(keystrokes);
  if (!keys) {
    std::fprintf(stderr, "TestApp: %s\n", keys.error().message.c_str());
    std::abort();
  }
  for (const Keystroke& k : *keys) {
    simulate_input(handle, KeyDownEvent{k, false});
    // The key-up would go through native, which aborts for a closed window. Keystrokes left in the
    // string are dropped.
    if (!platform_->window(handle.id())) return;  // the key closed it
    simulate_input(handle, KeyUpEvent{k});
  }
}

void TestApp::simulate_typing(AnyWindowHandle handle, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = utf8_offset(text.substr(i), 1);
    Keystroke k;
    std::string ch(text.substr(i, n));
    // The space bar has a key name of its own, while key_char keeps the literal character to
    // insert.
    k.key = ch == " " ? "space" : ch;
    k.key_char = ch;
    simulate_input(handle, KeyDownEvent{k, false});
    i += n;
  }
}

TestApp::~TestApp() = default;

void TestApp::launch(const std::function<void(App&)>& on_launch) {
  // The callback is copied into the post and runs as an update inside the run_until_idle below,
  // not here.
  application_->foreground().post([this, on_launch] { app().update_app(on_launch); });
  run_until_idle();
}

void TestApp::run_until_idle() {
  auto& fg = application_->foreground();
  auto& bg = application_->background();
  for (;;) {
    // Read before the turn, so that a result posted by a background thread between the turn and
    // the wait still counts as new and is not slept through.
    auto seen = fg.post_count();
    if (application_->turn()) continue;
    if (bg.outstanding() > 0) {
      fg.wait_for_post(seen);  // a job on a real thread will post its result
      continue;
    }
    break;
  }
}

void TestApp::advance_to(Instant t) {
  auto& fg = application_->foreground();
  // Settles queued work at the old time first, so that timers it starts count from there and not
  // from a later instant.
  run_until_idle();
  // The next deadline is asked for afresh on each pass, so a timer started by one that just fired
  // is also met if due by t. With timers at 200 and 500 ms, advancing to 500 stops the clock at
  // 200, then at 500; a deadline equal to t still fires.
  while (auto deadline = fg.next_deadline()) {
    if (*deadline > t) break;
    clock_->set(*deadline);
    run_until_idle();
  }
  clock_->set(t);
  run_until_idle();
}

HeadlessWindow& TestApp::native(AnyWindowHandle handle) {
  auto* w = platform_->window(handle.id());
  if (!w) {
    std::fprintf(stderr, "TestApp: window %llu is not open\n", static_cast<unsigned long long>(handle.id()));
    std::abort();
  }
  return *w;
}

void TestApp::simulate_bounds(AnyWindowHandle handle, Bounds bounds) {
  native(handle).simulate_bounds(bounds);
  run_until_idle();
}

void TestApp::simulate_activate(AnyWindowHandle handle) {
  native(handle).activate();
  run_until_idle();
}

void TestApp::simulate_close(AnyWindowHandle handle) {
  native(handle).simulate_close_request();
  run_until_idle();
}

void TestApp::simulate_open_urls(std::vector<std::string> urls) {
  app().handle_open_urls(std::move(urls));
  run_until_idle();
}

void TestApp::simulate_notification_activated(NotificationActivation activation) {
  app().handle_notification_activated(activation);
  run_until_idle();
}

}  // namespace olva::ui
