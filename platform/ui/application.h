#pragma once
// The application: a backend, the UI clock, the executors and the App, and the loop that runs
// them on the calling (UI) thread.
//
//   auto application = Application::headless();
//   application.run([](App& app) { app.set_app_id("com.olva", "Olva"); ... });
#include <cstddef>
#include <functional>
#include <memory>

#include "ui/app.h"
#include "ui/clock.h"
#include "ui/executor.h"
#include "ui/frame_recorder.h"
#include "ui/platform.h"

namespace olva::ui {

struct ApplicationOptions {
  std::shared_ptr<Clock> clock;      // none: the system clock
  std::size_t background_threads = 2;  // 0: background jobs run on the UI thread when idle
  FrameRecorder* recorder = nullptr;  // none: the process's recorder
};

class Application {
 public:
  Application(std::unique_ptr<Platform> platform, ApplicationOptions options = {});
  /// An application on the headless backend.
  static std::unique_ptr<Application> headless(ApplicationOptions options = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  /// Calls `on_launch` once, on this thread, with the application to itself, then runs until
  /// the application has quit.
  void run(std::function<void(App&)> on_launch);
  /// One turn of the loop without waiting: queued work, due timers, background jobs in
  /// deterministic mode, effects and drawing. True when anything happened.
  bool turn();

  App& app() { return *app_; }
  ForegroundExecutor& foreground() { return fg_; }
  BackgroundExecutor& background() { return bg_; }
  /// Asks the application to quit; safe from any thread (a signal watcher, say).
  void quit_from_anywhere();

 private:
  std::shared_ptr<Clock> clock_;
  ForegroundExecutor fg_;
  BackgroundExecutor bg_;
  std::shared_ptr<App> app_;
};

}  // namespace olva::ui
