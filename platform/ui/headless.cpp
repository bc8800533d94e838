/*
 * Simulates a window platform in memory: displays, the active window and each window's bounds are
 * plain fields, changed by calls and reported through the window's event callbacks. The caller
 * owns each window, while the platform keeps only a raw pointer by id, which the window removes
 * when it closes. Windows also point back to the platform, so it must outlive them. Handlers run
 * synchronously, after the state they report has been updated.
 */
#include "ui/headless.h"

#include <algorithm>

namespace olva::ui {

HeadlessPlatform::HeadlessPlatform() {
  Display main;
  main.id = DisplayId{1};
  main.uuid = DisplayUuid{0x6f, 0x6c, 0x76, 0x61, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  main.bounds = {{0, 0}, {1920, 1080}};
  displays_ = {main};
  primary_ = main.id;
}

void HeadlessPlatform::set_displays(std::vector<Display> displays, std::optional<DisplayId> primary) {
  displays_ = std::move(displays);
  primary_ = primary;
  // Runs after primary_ is replaced, because a window whose display has gone falls back to it.
  for (auto& [id, w] : windows_) w->settle_display();
}

base::Result<std::unique_ptr<PlatformWindow>> HeadlessPlatform::open_window(WindowId id, const WindowOptions& options,
                                                                            WindowBounds bounds,
                                                                            std::optional<DisplayId> display) {
  // A prepared failure is used once: it is cleared before returning, no window is registered, and
  // the next open succeeds.
  if (fail_next_) {
    base::Error e = std::move(*fail_next_);
    fail_next_.reset();
    return std::unexpected(std::move(e));
  }
  auto w = std::make_unique<HeadlessWindow>(*this, id, options, bounds, display);
  windows_[id] = w.get();
  return w;
}

HeadlessWindow* HeadlessPlatform::window(WindowId id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second;
}

void HeadlessPlatform::set_active(std::optional<WindowId> id) {
  if (active_ == id) return;
  auto previous = active_;
  // Set before either callback, so a handler that asks for the active window sees the new one. The
  // old window hears false before the new one hears true; an id no longer registered is skipped.
  active_ = id;
  if (previous)
    if (auto* w = window(*previous)) w->fire_active(false);
  if (id)
    if (auto* w = window(*id)) w->fire_active(true);
}

void HeadlessPlatform::simulate_deactivate_all() { set_active(std::nullopt); }

HeadlessWindow::HeadlessWindow(HeadlessPlatform& platform, WindowId id, const WindowOptions& options,
                               WindowBounds bounds, std::optional<DisplayId> display)
    : platform_(&platform), id_(id), min_size_(options.min_size), restorable_(bounds), display_(display) {
  if (options.titlebar) title_ = options.titlebar->title;
  // A window opened in another state than windowed fills its display, while restorable_ keeps the
  // given bounds for a later restore.
  current_ = restorable_.bounds;
  if (restorable_.state != WindowBounds::State::windowed && display_) {
    for (auto& d : platform_->displays_)
      if (d.id == *display_) current_ = d.bounds;
  }
}

HeadlessWindow::~HeadlessWindow() { close(); }

float HeadlessWindow::scale_factor() const {
  for (auto& d : platform_->displays_)
    if (display_ && d.id == *display_) return d.scale_factor;
  return 1;
}

void HeadlessWindow::activate() {
  if (!closed_) platform_->set_active(id_);
}

void HeadlessWindow::fire_active(bool active) {
  if (events_.active_changed) events_.active_changed(active);
}

// Safe to repeat, as the destructor calls it again after an explicit close. It clears the active
// window directly, so no active_changed event is sent.
void HeadlessWindow::close() {
  if (closed_) return;
  closed_ = true;
  if (platform_->active_ == id_) platform_->active_.reset();
  platform_->windows_.erase(id_);
}

void HeadlessWindow::settle_display() {
  // The display that holds the window's centre; else it keeps the one it had if still there.
  auto c = current_.center();
  // The first match in list order wins where displays overlap.
  for (auto& d : platform_->displays_) {
    if (d.bounds.contains(c)) {
      display_ = d.id;
      return;
    }
  }
  bool still = std::any_of(platform_->displays_.begin(), platform_->displays_.end(),
                           [&](const Display& d) { return display_ && d.id == *display_; });
  if (!still) display_ = platform_->primary_;
}

void HeadlessWindow::simulate_bounds(Bounds bounds) {
  if (closed_) return;
  // The minimum applies per side, before the comparison below: with a minimum of 400 × 300, a
  // request for 200 × 500 becomes 400 × 500.
  if (min_size_) {
    bounds.size.width = std::max(bounds.size.width, min_size_->width);
    bounds.size.height = std::max(bounds.size.height, min_size_->height);
  }
  // Unchanged bounds send no event, unless the window was not windowed: then the call still makes
  // it so.
  if (bounds == current_ && restorable_.state == WindowBounds::State::windowed) return;
  current_ = bounds;
  restorable_ = {WindowBounds::State::windowed, bounds};
  // Settled before the event, so a handler reads the display the window has moved to.
  settle_display();
  if (events_.bounds_changed) events_.bounds_changed();
}

void HeadlessWindow::simulate_maximize() {
  if (closed_ || restorable_.state == WindowBounds::State::maximized) return;
  // Saves the current bounds before the display's replace them, which is what simulate_restore
  // returns to.
  restorable_ = {WindowBounds::State::maximized, current_};
  for (auto& d : platform_->displays_)
    if (display_ && d.id == *display_) current_ = d.bounds;
  if (events_.bounds_changed) events_.bounds_changed();
}

void HeadlessWindow::simulate_restore() {
  if (closed_ || restorable_.state == WindowBounds::State::windowed) return;
  current_ = restorable_.bounds;
  restorable_.state = WindowBounds::State::windowed;
  if (events_.bounds_changed) events_.bounds_changed();
}

// Only raises the request; the window stays open unless something calls close().
void HeadlessWindow::simulate_close_request() {
  if (!closed_ && events_.close_requested) events_.close_requested();
}

}  // namespace olva::ui
