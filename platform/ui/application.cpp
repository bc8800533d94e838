/*
 * Wires the clock, executors and App together and drives them from one loop. A turn handles
 * platform input, queued tasks, timers and background jobs before it flushes effects and draws, so
 * windows show the state those steps left.
 */
#include "ui/application.h"

#include "ui/headless.h"

namespace olva::ui {

namespace {
std::shared_ptr<Clock> clock_or_system(std::shared_ptr<Clock> c) {
  return c ? std::move(c) : std::make_shared<SystemClock>();
}
}  // namespace

Application::Application(std::unique_ptr<Platform> platform, ApplicationOptions options)
    : clock_(clock_or_system(std::move(options.clock))),
      fg_(clock_),
      bg_(fg_, options.background_threads),
      app_(std::make_shared<App>(std::move(platform), fg_, bg_,
                                 options.recorder ? *options.recorder : FrameRecorder::process())) {
  // Flushing after each runnable lets the effects of one task take hold before the next one runs.
  fg_.set_after_runnable([this] { app_->flush_effects(); });
}

std::unique_ptr<Application> Application::headless(ApplicationOptions options) {
  return std::make_unique<Application>(std::make_unique<HeadlessPlatform>(), std::move(options));
}

// The hook is cleared first because it dereferences app_, which is reset below.
Application::~Application() {
  // Tasks first (detached ones with the executor's queue), then the entities and windows, whose
  // tasks still withdraw their timers from the executor; the pool last.
  fg_.set_after_runnable(nullptr);
  fg_.shut_down();
  app_.reset();
  bg_.shut_down();
}

bool Application::turn() {
  app_->platform().pump();
  bool any = fg_.run_queued();
  any |= fg_.fire_due_timers();
  any |= bg_.run_pending();
  app_->flush_effects();
  any |= app_->draw_windows();
  return any;
}

void Application::run(std::function<void(App&)> on_launch) {
  fg_.post([this, on_launch = std::move(on_launch)] { app_->update_app(on_launch); });
  while (!app_->has_quit()) {
    // Sleeps only after a turn that did nothing, and no longer than the next timer allows.
    if (!turn()) fg_.wait_for_work(fg_.next_deadline());
  }
}

void Application::quit_from_anywhere() {
  // The posted job holds the App weakly, so it does not prolong its life.
  std::weak_ptr<App> weak = app_;
  fg_.post([weak] {
    if (auto app = weak.lock()) app->quit();
  });
}

}  // namespace olva::ui
