#include "ui/test_app.h"

#include "ui/frame.h"
#include "ui/raster.h"
#include "ui/text.h"

namespace olva::ui {

TestApp::TestApp(TestAppOptions options) : clock_(std::make_shared<ManualClock>()), recorder_(1024) {
  auto platform = std::make_unique<HeadlessPlatform>();
  platform_ = platform.get();
  application_ = std::make_unique<Application>(
      std::move(platform),
      ApplicationOptions{.clock = clock_, .background_threads = options.background_threads, .recorder = &recorder_});
  // Only the DejaVu fonts, so that text measures the same on every machine.
  application_->app().set_text_system(options.text ? options.text : pango_text_system({kDejaVuFolder}));
}

const Frame& TestApp::frame(AnyWindowHandle handle) {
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
  auto b = frame(handle).bounds_of(id);
  if (!b) {
    std::fprintf(stderr, "TestApp: no element \"%.*s\" in the last frame\n", static_cast<int>(id.size()), id.data());
    std::abort();
  }
  return b->center();
}

TestApp::~TestApp() = default;

void TestApp::launch(const std::function<void(App&)>& on_launch) {
  application_->foreground().post([this, on_launch] { app().update_app(on_launch); });
  run_until_idle();
}

void TestApp::run_until_idle() {
  auto& fg = application_->foreground();
  auto& bg = application_->background();
  for (;;) {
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
  run_until_idle();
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
