/*
 * Runs the windowed application from process preparation to shutdown. run_desktop cleans the
 * environment, starts logging, blocks the quit signals and builds the runtime, in that order, then
 * hands the runtime to set_up_application through LaunchState. The set-up registers actions and
 * bindings, installs the menus and opens a WindowRoot window. Quitting by menu, ctrl-q, last
 * window closed or signal ends the application's run, after which the signal watcher, the
 * application and the runtime are taken down in turn.
 */
#include "native-desktop/desktop.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <thread>

#include "base/log/log.h"
#include "base/version.h"
#include "native-desktop/actions.h"
#include "ui/application.h"
#include "ui/input_actions.h"
#include "ui/runtime_bridge.h"
#include "ui/text_selection.h"

namespace olva::native_desktop {

std::vector<ui::Menu> application_menus() {
  using ui::MenuItem;
  using ui::MenuRole;
  // Items refer to actions by name, so a name here must match a registered one exactly. A default
  // MenuItem{} is a separator.
  return {
      ui::Menu{"Olva",
               {MenuItem{"Settings\u2026", "olva::OpenSettings"}, MenuItem{"Account\u2026", "olva::OpenAccount"},
                MenuItem{"Approve a device\u2026", "olva::ApproveDevice"},
                MenuItem{"Organizations\u2026", "olva::OpenOrganizations"},
                MenuItem{"Performance\u2026", "olva::TogglePerformance"}, MenuItem{},
                MenuItem{"Quit Olva", "olva::Quit"}}},
      ui::Menu{"File", {MenuItem{"New window", "olva::NewWindow"}}},
      ui::Menu{"Edit",
               {MenuItem{"Undo", "input::Undo", MenuRole::undo}, MenuItem{"Redo", "input::Redo", MenuRole::redo},
                MenuItem{}, MenuItem{"Cut", "input::Cut", MenuRole::cut},
                MenuItem{"Copy", "input::Copy", MenuRole::copy}, MenuItem{"Paste", "input::Paste", MenuRole::paste},
                MenuItem{"Select All", "input::SelectAll", MenuRole::select_all}, MenuItem{},
                MenuItem{"Start Dictation\u2026", "olva::Dictate"}}},
  };
}

ui::Element WindowRoot::render(ui::Window& window, ui::Context<WindowRoot>& cx) {
  using namespace ui;
  // The "Root" key context is what the "Root && !Terminal" copy binding matches, and the handler
  // below receives that Copy.
  Element root = div().id("window").size_full().flex_col().bg(kWhite).key_context("Root");
  // Copies the window-wide text selection; elements with a selection of their own take the action
  // before it gets here.
  root.on_action<input::Copy>([](const input::Copy&, EventContext& e) { copy_window_selection(e.window().id(), e.app()); });
  // The bar has a fixed height and the workspace grows into what the column leaves: at 16 pixels
  // per rem, 2.25 rem puts the workspace at y = 36.
  if (window.custom_titlebar()) {
    root.child(div().id("titlebar").h(rems(2.25)).pad_x(rems(0.75)).items_center().bg(rgb(0xf6f6f6))
                   .border_sides({0, 0, 1, 0}).border_color(rgb(0xdedede))
                   .child(text(window.title()).id("title").truncate().grow()));
  }
  root.child(div().id("workspace").grow());
  return text_selection(window, cx.app(), std::move(root));
}

void set_up_application(LaunchState state, ui::App& app) {
  app.set_app_id("com.olva", "Olva");
  ui::set_runtime(app, std::move(state.runtime));
  register_actions(app);
  install_clipboard_bindings(app);
  (void)app.keymap().bind("ctrl-q", Quit{});
  // The ctrl-q binding and the "olva::Quit" menu item both end up in this handler.
  app.on_action<Quit>([](const Quit&, ui::App& app) { app.quit(); });
  app.set_menus(application_menus());
  app.on_window_closed([](ui::App& app, ui::WindowId) {
       if (app.windows().empty()) app.quit();
     }).detach();
  auto first = app.open_window<WindowRoot>({.titlebar = ui::TitlebarOptions{.title = "Olva", .custom = true}},
                                           [](ui::Window&, ui::App& app) { return app.insert_entity(WindowRoot{}); });
  // Without a first window there would be no window whose closing could end the run, so the set-up
  // quits here and skips activation.
  if (!first) {
    OLVA_ERROR("olva_native_desktop", "could not open Olva", {"error", first.error()});
    app.quit();
    return;
  }
  app.activate(true);
}

namespace {

/// Quits the application on SIGINT or SIGTERM. The signals are blocked in every thread started
/// after it (the runtime's included) and taken here with sigwait, so the quit runs as ordinary code.
class QuitOnSignals {
 public:
  // The application must outlive this object, because the watcher thread keeps a reference to it.
  explicit QuitOnSignals(ui::Application& application) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR2);  // the watcher's own stop
    // Blocking comes before the thread starts so that the watcher inherits the mask, and sigwait
    // needs its signals blocked. The old mask is kept for the destructor.
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    watcher_ = std::thread([this, &application] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (sig == SIGUSR2) return;
        OLVA_INFO("olva_native_desktop", "quitting on a signal", {"signal", sig});
        application.quit_from_anywhere();
      }
    });
  }
  ~QuitOnSignals() {
    // SIGUSR2 is blocked in the watcher too, so it stays pending until the next sigwait even if
    // the thread is busy with another signal. The join then ensures that the application is no
    // longer used.
    pthread_kill(watcher_.native_handle(), SIGUSR2);
    watcher_.join();
    // In run_desktop the saved mask already has these signals blocked by BlockQuitSignals, so they
    // remain blocked on this thread after the run.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  // The watcher captures `this`, so a copy could not stand in for the original.
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  sigset_t set_;
  sigset_t previous_;
  std::thread watcher_;
};

/// Blocks the quit signals on the calling thread, so threads started from here inherit the mask.
struct BlockQuitSignals {
  // There is no destructor to undo the mask. The runtime is built before QuitOnSignals exists;
  // without this block, a SIGINT could land on one of its threads and end the process by default
  // action.
  BlockQuitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
};

}  // namespace

base::Result<void> run_desktop(const std::vector<std::string>&) {
  // Changing the environment is not thread-safe against readers in other threads, so it is done
  // first.
  for (const char* name : kPaneEnvironment) ::unsetenv(name);
  base::log::init_logging(base::log::Surface::native_desktop, base::kVersion);
  BlockQuitSignals blocked;  // before any thread starts
  std::shared_ptr<base::async::Runtime> runtime;
  try {
    runtime = std::make_shared<base::async::Runtime>();
  } catch (const std::exception& e) {
    return base::fail(base::ErrorKind::other, std::string("Failed building the Runtime: ") + e.what());
  }
  // Only the headless backend is built so far: with or without a display the desktop runs on it.
  auto set = [](const char* name) {
    // A variable set to the empty string counts as unset: DISPLAY="" alone gives false.
    const char* v = std::getenv(name);
    return v && *v;
  };
  bool display = set("DISPLAY") || set("WAYLAND_DISPLAY");
  OLVA_INFO("olva_native_desktop", "the desktop is starting", {"backend", "headless"}, {"display", display});
  {
    auto application = ui::Application::headless();
    // Declared after the application, so it is destroyed first and the watcher is joined while the
    // application still exists.
    QuitOnSignals signals(*application);
    LaunchState state{runtime, std::filesystem::read_symlink("/proc/self/exe")};
    application->run([&](ui::App& app) { set_up_application(std::move(state), app); });
    OLVA_INFO("olva_native_desktop", "the desktop has quit");
  }
  // Comes after the inner block, once the application and the signal watcher are gone.
  runtime->shutdown();
  return {};
}

}  // namespace olva::native_desktop
