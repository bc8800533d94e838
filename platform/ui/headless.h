#pragma once
// The headless backend: simulated displays and windows, for tests and for machines without a
// display. Input and window changes are injected through its `simulate_*` calls; menus,
// activations and the application id are recorded for inspection.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/platform.h"

namespace olva::ui {

class HeadlessPlatform;

class HeadlessWindow final : public PlatformWindow {
 public:
  HeadlessWindow(HeadlessPlatform& platform, WindowId id, const WindowOptions& options, WindowBounds bounds,
                 std::optional<DisplayId> display);
  ~HeadlessWindow() override;

  WindowBounds window_bounds() const override { return restorable_; }
  Bounds bounds() const override { return current_; }
  std::optional<DisplayId> display() const override { return display_; }
  float scale_factor() const override;
  void set_title(const std::string& title) override { title_ = title; }
  void set_bounds(Bounds bounds) override { simulate_bounds(bounds); }
  void activate() override;
  void set_events(PlatformWindowEvents events) override { events_ = std::move(events); }
  void close() override;
  void present(const Frame& frame) override {
    (void)frame;
    ++presented_;
  }
  /// Frames the framework handed over to be shown.
  std::uint64_t presented() const { return presented_; }

  /// The person moved or resized the window (kept at least its minimum size).
  void simulate_bounds(Bounds bounds);
  void simulate_maximize();
  void simulate_restore();
  /// The person clicked the close button.
  void simulate_close_request();
  /// The person used the mouse, the wheel or the keyboard, or dropped files.
  void simulate_input(const InputEvent& event) {
    if (events_.input) events_.input(event);
  }
  const std::string& title() const { return title_; }
  WindowId id() const { return id_; }
  void fire_active(bool active);

 private:
  friend class HeadlessPlatform;
  void settle_display();

  HeadlessPlatform* platform_;
  WindowId id_;
  std::optional<Size> min_size_;
  WindowBounds restorable_;
  Bounds current_;
  std::optional<DisplayId> display_;
  std::string title_;
  PlatformWindowEvents events_;
  bool closed_ = false;
  std::uint64_t presented_ = 0;
};

class HeadlessPlatform final : public Platform {
 public:
  /// With one 1920 by 1080 display at the origin, which is primary.
  HeadlessPlatform();

  std::vector<Display> displays() const override { return displays_; }
  std::optional<DisplayId> primary_display() const override { return primary_; }
  base::Result<std::unique_ptr<PlatformWindow>> open_window(WindowId id, const WindowOptions& options,
                                                            WindowBounds bounds,
                                                            std::optional<DisplayId> display) override;
  std::optional<WindowId> active_window() const override { return active_; }
  void set_app_id(const std::string& id, const std::string& name) override {
    app_id_ = id;
    app_name_ = name;
  }
  void set_menus(std::vector<Menu> menus) override { menus_ = std::move(menus); }
  void activate(bool ignoring_other_apps) override {
    ++activations_;
    last_activation_ignored_others_ = ignoring_other_apps;
  }
  void quit() override { quit_ = true; }
  /// An in-memory clipboard.
  void write_to_clipboard(const ClipboardItem& item) override { clipboard_ = item; }
  std::optional<ClipboardItem> read_from_clipboard() const override { return clipboard_; }

  // --- simulation ---

  /// Replaces the connected displays.
  void set_displays(std::vector<Display> displays, std::optional<DisplayId> primary);
  /// The next window fails to open with `error`.
  void fail_next_window(base::Error error) { fail_next_ = std::move(error); }
  /// Another application came to the front: none of ours is active.
  void simulate_deactivate_all();
  HeadlessWindow* window(WindowId id);

  const std::vector<Menu>& menus() const { return menus_; }
  const std::string& app_id() const { return app_id_; }
  const std::string& app_name() const { return app_name_; }
  int activations() const { return activations_; }
  bool quit_called() const { return quit_; }

 private:
  friend class HeadlessWindow;
  void set_active(std::optional<WindowId> id);

  std::vector<Display> displays_;
  std::optional<DisplayId> primary_;
  std::map<WindowId, HeadlessWindow*> windows_;
  std::optional<WindowId> active_;
  std::optional<base::Error> fail_next_;
  std::vector<Menu> menus_;
  std::string app_id_;
  std::string app_name_;
  int activations_ = 0;
  bool last_activation_ignored_others_ = false;
  bool quit_ = false;
  std::optional<ClipboardItem> clipboard_;
};

}  // namespace olva::ui
