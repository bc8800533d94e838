#pragma once
// Scrolling on while a selection drag is held past an edge: the pointer may stop moving, and the
// view still scrolls and the selection still grows. The owner sets a speed (pixels per tick) from
// the pointer's distance into an edge zone (`autoscroll_speed` of text_selection.h for the window
// selection); a ticker on the UI thread hands it to the owner's callback every 16 ms until the
// speed is cleared, the callback says stop, or the owner goes.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ui/app.h"

namespace olva::ui {

class EdgeAutoScroller {
 public:
  static constexpr Duration kTick = std::chrono::milliseconds(16);

  /// With a speed: starts the ticker unless one runs (a running one takes the new speed at its
  /// next tick). Without: stops it. `tick(owner, speed, cx)` scrolls the owner; false ends it.
  template <class T>
  void set_speed(std::optional<float> speed, Context<T>& cx, std::function<bool(T&, float, Context<T>&)> tick) {
    *speed_ = speed;
    if (!speed) {
      task_ = {};
      return;
    }
    if (task_.valid() && !task_.is_ready()) return;
    task_ = cx.spawn([cell = speed_, tick = std::move(tick)](WeakEntity<T> self, AsyncApp cx) -> Task<void> {
      for (;;) {
        co_await cx.timer(kTick);
        std::optional<float> s = *cell;
        if (!s) co_return;
        auto app = cx.lock();
        if (!app) co_return;
        auto on = self.update(*app, [&](T& owner, Context<T>& c) { return tick(owner, *s, c); });
        if (!on || !*on) co_return;
      }
    });
  }
  /// Stops the ticker (every release that ends a selection calls it).
  void stop() {
    *speed_ = std::nullopt;
    task_ = {};
  }
  std::optional<float> speed() const { return *speed_; }
  bool ticking() const { return task_.valid() && !task_.is_ready(); }

 private:
  // Shared with the ticker, on the UI thread only.
  std::shared_ptr<std::optional<float>> speed_ = std::make_shared<std::optional<float>>();
  Task<void> task_;
};

}  // namespace olva::ui
