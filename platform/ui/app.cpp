/*
 * Runs the application's update cycle: changes queue effects, and when the outermost update ends
 * flush_effects applies them in order, closes windows marked as closing and releases entities
 * whose last strong handle went. Drawing records which entities a window used, so that notify can
 * mark just those windows for the next draw_windows. Window callbacks and timer tasks hold the
 * application weakly and look the window up again by id, since either may be gone when they run.
 * Quitting waits for the listeners' work or a deadline, then closes the windows and tells the
 * platform to quit.
 */
#include "ui/app.h"

#include <algorithm>

#include "base/log/log.h"
#include "ui/frame.h"
#include "ui/text.h"

namespace olva::ui {

base::Error lease_error() {
  return base::Error(base::ErrorKind::busy, "the entity is already being updated");
}
base::Error released_error() { return base::Error(base::ErrorKind::not_found, "entity released"); }
base::Error window_not_found_error() { return base::Error(base::ErrorKind::not_found, "window not found"); }
base::Error app_ended_error() { return base::Error(base::ErrorKind::closed, "the application has ended"); }

namespace detail {
// Overwrites whatever an earlier entity left at this index. The count begins at 1 for the new
// generation, so ids of the earlier one no longer match.
void EntityCounts::start(EntityId id) {
  std::lock_guard lock(mutex_);
  if (counts_.size() <= id.index) counts_.resize(id.index + 1);
  counts_[id.index] = {id.generation, 1};
}

void EntityCounts::add(EntityId id) {
  std::lock_guard lock(mutex_);
  if (id.index < counts_.size() && counts_[id.index].generation == id.generation) ++counts_[id.index].strong;
}

// Reaching zero only queues the id; the value is destroyed later, in release_dropped, so a handle
// may go in the middle of an update. A stale id or a count already at zero changes nothing.
void EntityCounts::drop(EntityId id) {
  std::lock_guard lock(mutex_);
  if (id.index >= counts_.size()) return;
  auto& c = counts_[id.index];
  if (c.generation != id.generation || c.strong == 0) return;
  if (--c.strong == 0) dropped_.push_back(id);
}

// Gains a strong count only while another one exists. The check and the increment share one lock,
// so a drop on another thread cannot reach zero between them.
bool EntityCounts::try_add(EntityId id) {
  std::lock_guard lock(mutex_);
  if (id.index >= counts_.size()) return false;
  auto& c = counts_[id.index];
  if (c.generation != id.generation || c.strong == 0) return false;
  ++c.strong;
  return true;
}

bool EntityCounts::alive(EntityId id) const {
  std::lock_guard lock(mutex_);
  return id.index < counts_.size() && counts_[id.index].generation == id.generation && counts_[id.index].strong > 0;
}

// The list is handed over whole, so the lock is free while the caller destroys values; their own
// handles come back through drop, which takes the same lock.
std::vector<EntityId> EntityCounts::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, {});
}

// Moves the generation on in step with the slot's own in release_dropped. The two must stay equal,
// or the ids of a reused slot would not match their count.
void EntityCounts::retire(EntityId id) {
  std::lock_guard lock(mutex_);
  if (id.index < counts_.size() && counts_[id.index].generation == id.generation) {
    ++counts_[id.index].generation;
    counts_[id.index].strong = 0;
  }
}
}  // namespace detail

// What a quit in progress owns: dropping these tasks abandons the work. `finished` lets
// finish_quit act once, although both the last work and the deadline may post it.
struct App::QuitState {
  std::vector<Task<void>> work;
  std::size_t pending = 0;
  Task<void> deadline;
  bool finished = false;
};

App::App(std::unique_ptr<Platform> platform, ForegroundExecutor& foreground, BackgroundExecutor& background,
         FrameRecorder& recorder)
    : platform_(std::move(platform)), fg_(foreground), bg_(background), recorder_(recorder) {}

App::~App() {
  // Windows first (their roots are entities), then the entities, newest first.
  for (auto& w : windows_) w->window.native().close();
  windows_.clear();
  quit_.reset();
  globals_.clear();
  listeners_.clear();
  effects_.clear();
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) it->box.reset();
}

// The generation tells an old id from the entity now using its slot: {3, 0} finds nothing once
// slot 3 is at generation 1. A slot without a value counts as absent too, so notify does nothing
// for it. The pointer lasts only until slots_ grows.
App::Slot* App::live_slot(EntityId id) {
  if (id.index >= slots_.size()) return nullptr;
  Slot& s = slots_[id.index];
  if (s.generation != id.generation || !s.box) return nullptr;
  return &s;
}

const App::Slot* App::live_slot(EntityId id) const {
  return const_cast<App*>(this)->live_slot(id);
}

// A reused index carries the generation that release_dropped already raised, so old ids stay
// invalid. Adding a slot may move the others in memory, though not the values, which sit in their
// own boxes.
EntityId App::allocate_slot() {
  if (!free_slots_.empty()) {
    std::uint32_t index = free_slots_.back();
    free_slots_.pop_back();
    return {index, slots_[index].generation};
  }
  slots_.emplace_back();
  return {static_cast<std::uint32_t>(slots_.size() - 1), 0};
}

// With nested updates, going from depth 2 to 1 leaves the effects queued; only the step from 1 to
// 0 runs them.
void App::end_update() {
  if (--update_depth_ == 0) flush_effects();
}

// Outside an update no end_update will follow, so the queue is run here. During a flush the loop
// already running takes the new effect.
void App::push(Effect e) {
  effects_.push_back(std::move(e));
  if (update_depth_ == 0 && !flushing_) flush_effects();
}

void App::notify(EntityId id) {
  if (!live_slot(id)) return;
  if (auto it = view_windows_.find(id.key()); it != view_windows_.end()) {
    for (WindowId window : it->second) {
      if (auto* w = find_window(window)) {
        // Keeps the time of the first request since the last draw, so the recorded timing counts
        // from the oldest change waiting to be shown.
        if (!w->window.dirty_) w->window.requested_at_ = fg_.now();
        w->window.dirty_ = true;
      }
    }
  }
  if (!pending_notify_.emplace(id.key(), true).second) return;  // already queued: one run per change
  push({Effect::Kind::notify, id});
}

// Reads drawing_ unchecked, so it must be set before the call. The two maps mirror each other: one
// finds the windows to redraw for an entity, the other lets forget_drawn undo a window's notes
// without a full search.
void App::note_drawn(EntityId id) const {
  auto& windows = view_windows_[id.key()];
  if (std::find(windows.begin(), windows.end(), *drawing_) != windows.end()) return;
  windows.push_back(*drawing_);
  window_views_[*drawing_].push_back(id.key());
}

void App::forget_drawn(WindowId window) {
  auto it = window_views_.find(window);
  if (it == window_views_.end()) return;
  for (std::uint64_t key : it->second) {
    // The key may be missing: release_dropped erases an entity's entry in view_windows_ and leaves
    // window_views_ as it is.
    if (auto v = view_windows_.find(key); v != view_windows_.end()) {
      std::erase(v->second, window);
      if (v->second.empty()) view_windows_.erase(v);
    }
  }
  window_views_.erase(it);
}

void App::defer(std::function<void(App&)> f) { push({.kind = Effect::Kind::deferred, .fn = std::move(f)}); }

// The map owns the listener and the Subscription only points to it weakly. Cancelling therefore
// just clears `live`, and the entry stays until a later fire on the same key removes it or the key
// is erased.
Subscription App::listen(ListenKey key, std::function<void(const void*, App&)> fn) {
  auto l = std::make_shared<Subscription::Listener>();
  l->fn = std::move(fn);
  listeners_[key].push_back(l);
  return Subscription(l);
}

void App::fire(const ListenKey& key, const void* payload) {
  auto it = listeners_.find(key);
  if (it == listeners_.end()) return;
  // A copy: listeners may subscribe and unsubscribe while they run.
  auto list = it->second;
  // Pruning ends before the first listener runs, because a listener may change the map and make
  // `it` invalid.
  std::erase_if(it->second, [](const auto& l) { return !l->live; });
  if (it->second.empty()) listeners_.erase(it);
  // `live` is read just before each call, so a listener cancelled by an earlier one in the list is
  // skipped. One added meanwhile is not in the copy and waits for the next fire.
  for (auto& l : list) {
    if (l->live) l->fn(payload, *this);
  }
}

// Event keys also carry the event's type, so they need a search through the map. The kind must be
// compared as well, since the bounds and activation keys hold window ids in the same field.
void App::drop_listeners_of(EntityId id) {
  for (auto kind : {ListenKind::observe, ListenKind::release}) listeners_.erase({kind, id.key()});
  std::erase_if(listeners_, [&](const auto& entry) {
    return entry.first.kind == ListenKind::event && entry.first.id == id.key();
  });
}

void App::apply(Effect& e) {
  switch (e.kind) {
    case Effect::Kind::notify:
      // Cleared before the observers run, so a notify made by one of them queues another round
      // instead of being taken for a duplicate.
      pending_notify_.erase(e.id.key());
      if (live_slot(e.id)) fire({ListenKind::observe, e.id.key()}, nullptr);
      break;
    case Effect::Kind::emit:
      if (live_slot(e.id)) fire({ListenKind::event, e.id.key(), e.type}, e.payload.get());
      break;
    case Effect::Kind::global_changed:
      fire({ListenKind::global, 0, e.type}, nullptr);
      break;
    case Effect::Kind::deferred:
      update_app(e.fn);
      break;
    case Effect::Kind::close_window:
      close_window_now(e.window);
      break;
  }
}

bool App::release_dropped() {
  auto dropped = counts_->take_dropped();
  if (dropped.empty()) return false;
  for (EntityId id : dropped) {
    Slot* slot = live_slot(id);
    // An id may have gained a count again after it was queued, or be queued twice; the first is
    // still in use, and the second finds its slot already emptied.
    if (!slot || counts_->alive(id)) continue;
    // With the box taken out, live_slot no longer finds the entity while its release listeners
    // run, yet the value they receive stays intact until the reset below.
    auto box = std::move(slot->box);
    slot->live = false;
    --live_entities_;
    // Holds back a nested flush while listeners and destructors run. The depth is lowered by hand
    // further down, not through end_update, because the loop in flush_effects picks up what was
    // queued.
    ++update_depth_;
    fire({ListenKind::release, id.key()}, box.get());
    drop_listeners_of(id);
    view_windows_.erase(id.key());
    // Indexed afresh instead of through `slot`: a release listener may have created entities and
    // so moved the slots in memory.
    slots_[id.index].generation++;
    counts_->retire(id);
    free_slots_.push_back(id.index);
    box.reset();  // may drop further handles: the loop in flush_effects takes them
    --update_depth_;
  }
  return true;
}

// Each pass does one kind of work and starts over, because closing a window or releasing an entity
// can queue effects. Those run before the next close or release, and the loop ends when a pass
// finds nothing to do.
void App::flush_effects() {
  if (flushing_ || update_depth_ > 0) return;
  flushing_ = true;
  for (;;) {
    if (!effects_.empty()) {
      Effect e = std::move(effects_.front());
      effects_.pop_front();
      apply(e);
      continue;
    }
    if (auto it = std::find_if(windows_.begin(), windows_.end(), [](auto& w) { return w->window.closing(); });
        it != windows_.end()) {
      close_window_now((*it)->window.id());
      continue;
    }
    // Releases wait until no task is on the stack: a task's own frame may be what goes.
    if (!fg_.in_runnable() && release_dropped()) continue;
    break;
  }
  flushing_ = false;
}

void App::missing_global(const char* type) {
  std::fprintf(stderr, "olva: the UI global %s is missing or in use\n", type);
  std::abort();
}

// --- the application ---

void App::set_app_id(std::string id, std::string name) {
  app_id_ = id;
  platform_->set_app_id(id, name);
}

void App::set_menus(std::vector<Menu> menus) { platform_->set_menus(std::move(menus)); }

Subscription App::on_window_closed(std::function<void(App&, WindowId)> f) {
  return listen({ListenKind::window_closed}, [f = std::move(f)](const void* id, App& app) {
    f(app, *static_cast<const WindowId*>(id));
  });
}

void App::handle_open_urls(std::vector<std::string> urls) {
  if (open_urls_) update_app([&](App& app) { open_urls_(std::move(urls), app); });
}

void App::handle_notification_activated(const NotificationActivation& activation) {
  if (notification_activated_) update_app([&](App& app) { notification_activated_(activation, app); });
}

namespace {
// Work that ends with a std::exception is logged and still counts as finished. With three tasks
// the shared count goes 3, 2, 1, 0, and the last one reports.
Task<void> await_quit_work(Task<void> work, std::shared_ptr<std::size_t> pending, Dispatcher back,
                           std::function<void()> all_done) {
  try {
    co_await std::move(work);
  } catch (const std::exception& e) {
    OLVA_ERROR("olva_ui", "quit work failed", {"error", e.what()});
  }
  // Posted, not called: finish_quit destroys the tasks in quit_, and this coroutine is one of
  // them. The deadline below posts for the same reason.
  if (--*pending == 0) back.post(std::move(all_done));
}

Task<void> quit_deadline(ForegroundExecutor& fg, Duration limit, Dispatcher back, std::function<void()> timed_out) {
  co_await fg.timer(limit);
  back.post(std::move(timed_out));
}
}  // namespace

void App::quit() {
  if (quitting_) return;
  // Set before the listeners run, so a second quit from one of them returns at once and no new
  // window can be opened.
  quitting_ = true;
  quit_ = std::make_shared<QuitState>();
  std::vector<Task<void>> work;
  update_app([&](App&) {
    auto it = listeners_.find({ListenKind::quit});
    if (it == listeners_.end()) return;
    auto list = it->second;
    for (auto& l : list) {
      if (!l->live) continue;
      Task<void> task;
      // Each listener gets the address of its own empty task to fill, which is why this loop
      // stands in for fire with its single shared payload. A task left empty means nothing to wait
      // for.
      l->fn(&task, *this);
      if (task.valid()) work.push_back(std::move(task));
    }
  });
  std::weak_ptr<App> weak = weak_from_this();
  auto done = [weak](bool timed_out) {
    return [weak, timed_out] {
      if (auto app = weak.lock()) app->finish_quit(timed_out);
    };
  };
  if (work.empty()) {
    // Even with nothing to wait for, the end is posted, so the windows do not close under the
    // caller of quit.
    fg_.post(done(false));
    return;
  }
  // Holds the full number before the first task is spawned, so work that finishes early cannot
  // bring it to zero while others have yet to start.
  auto pending = std::make_shared<std::size_t>(work.size());
  for (auto& w : work) quit_->work.push_back(fg_.spawn(await_quit_work(std::move(w), pending, fg_.dispatcher(), done(false))));
  quit_->deadline = fg_.spawn(quit_deadline(fg_, kQuitTimeout, fg_.dispatcher(), done(true)));
}

void App::finish_quit(bool timed_out) {
  if (!quit_ || quit_->finished) return;
  quit_->finished = true;
  if (timed_out) OLVA_WARN("olva_ui", "timed out waiting on app_will_quit");
  quit_->work.clear();  // what has not finished within the limit is dropped
  quit_->deadline.reset();
  // The ids are copied first because close_window_now erases from windows_ and runs listeners; an
  // id already closed by then is ignored.
  std::vector<WindowId> ids;
  for (auto& w : windows_) ids.push_back(w->window.id());
  for (WindowId id : ids) close_window_now(id);
  quit_done_ = true;
  platform_->quit();
}

// --- displays and windows ---

std::optional<Display> App::primary_display() const {
  auto id = platform_->primary_display();
  if (!id) return std::nullopt;
  return find_display(*id);
}

std::optional<Display> App::find_display(DisplayId id) const {
  for (auto& d : platform_->displays())
    if (d.id == id) return d;
  return std::nullopt;
}

// The entry sits behind a unique_ptr, so the pointer survives growth of windows_ but not the
// closing of its window. Look it up again after running listeners or render code.
App::WindowEntry* App::find_window(WindowId id) {
  for (auto& w : windows_)
    if (w->window.id() == id) return w.get();
  return nullptr;
}

std::vector<AnyWindowHandle> App::windows() const {
  std::vector<AnyWindowHandle> out;
  for (auto& w : windows_)
    if (!w->window.closing()) out.emplace_back(w->window.id());
  return out;
}

std::optional<AnyWindowHandle> App::active_window() const {
  auto id = platform_->active_window();
  if (!id) return std::nullopt;
  for (auto& w : windows_)
    if (w->window.id() == *id && !w->window.closing()) return AnyWindowHandle(*id);
  return std::nullopt;
}

base::Result<WindowId> App::open_platform_window(const WindowOptions& options) {
  if (quitting_) return base::fail(base::ErrorKind::closed, "the application is quitting");
  // The display: the one asked for when connected, else the primary one, else the first.
  std::optional<Display> display;
  if (options.display) display = find_display(*options.display);
  if (!display) display = primary_display();
  if (!display) {
    auto all = displays();
    if (!all.empty()) display = all.front();
  }
  WindowBounds bounds;
  if (options.bounds) {
    bounds = *options.bounds;
  } else {
    Bounds area = display ? display->bounds : Bounds{{0, 0}, kDefaultWindowSize};
    bounds.bounds = centered_in(area, kDefaultWindowSize);
  }
  // Grows the size after placement and leaves the origin alone: 300 x 200 with a minimum of 400 x
  // 150 becomes 400 x 200, extended from the same corner.
  if (options.min_size) {
    bounds.bounds.size.width = std::max(bounds.bounds.size.width, options.min_size->width);
    bounds.bounds.size.height = std::max(bounds.bounds.size.height, options.min_size->height);
  }
  // Counts up even when the platform then fails to open the window, so ids may have gaps but a
  // closed window's id does not come back.
  WindowId id = next_window_id_++;
  auto native = OLVA_TRY(platform_->open_window(id, options, bounds, display ? std::optional(display->id) : std::nullopt));
  std::weak_ptr<App> weak = weak_from_this();
  native->set_events(PlatformWindowEvents{
      .bounds_changed =
          [weak, id] {
            auto app = weak.lock();
            if (!app) return;
            if (auto* e = app->find_window(id)) {
              e->window.refresh();
              app->update_app([&](App& a) { a.fire({ListenKind::bounds, id}, &e->window); });
            }
          },
      .active_changed =
          [weak, id](bool active) {
            auto app = weak.lock();
            if (!app) return;
            if (auto* e = app->find_window(id)) {
              e->window.active_ = active;
              e->window.refresh();
              app->update_app([&](App& a) { a.fire({ListenKind::activation, id}, &e->window); });
            }
          },
      .close_requested =
          [weak, id] {
            if (auto app = weak.lock()) app->push({.kind = Effect::Kind::close_window, .id = {}, .window = id});
          },
      .input =
          [weak, id](const InputEvent& event) {
            if (auto app = weak.lock()) app->dispatch_input(id, event);
          },
  });
  // Until this line find_window does not know the id, so a bounds or activation event that comes
  // earlier is ignored.
  windows_.push_back(std::make_unique<WindowEntry>(WindowEntry{Window(id, options, std::move(native)), {}}));
  if (options.focus) find_window(id)->window.activate();
  return id;
}

void App::attach_root(WindowId id, AnyEntity root, std::function<void(App&)> render) {
  WindowEntry* e = find_window(id);
  if (!e) return;
  e->window.root_ = std::move(root);
  // note_drawn needs a window being drawn, so this one is set just for the call. The root is then
  // tied to the window before its first draw, and a change of it already asks for a redraw.
  drawing_ = id;
  note_drawn(e->window.root_.id());
  drawing_.reset();
  e->render = std::move(render);
  e->window.refresh();
}

Subscription App::observe_window_bounds(AnyWindowHandle handle, std::function<void(Window&, App&)> f) {
  return listen({ListenKind::bounds, handle.id()}, [f = std::move(f)](const void* w, App& app) {
    f(*static_cast<Window*>(const_cast<void*>(w)), app);
  });
}

Subscription App::observe_window_activation(AnyWindowHandle handle, std::function<void(Window&, App&)> f) {
  return listen({ListenKind::activation, handle.id()}, [f = std::move(f)](const void* w, App& app) {
    f(*static_cast<Window*>(const_cast<void*>(w)), app);
  });
}

void App::close_window_now(WindowId id) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& w) { return w->window.id() == id; });
  if (it == windows_.end()) return;
  // Taken out of windows_ before the native close, so a callback raised by closing finds no
  // window. The closed listeners run last, when the window is gone, and receive only its id.
  std::unique_ptr<WindowEntry> entry = std::move(*it);
  windows_.erase(it);
  forget_drawn(id);
  entry->window.native().close();
  listeners_.erase({ListenKind::bounds, id});
  listeners_.erase({ListenKind::activation, id});
  entry.reset();  // the root view's handle goes with it; the view is released after the runnable
  update_app([&](App& app) { app.fire({ListenKind::window_closed}, &id); });
}

ElementStates& Window::element_states() {
  if (!states_) states_ = std::make_shared<ElementStates>();
  return *states_;
}

TextSystem& App::text_system() {
  // Made on first use, so a text system set before that keeps the default from being built.
  if (!text_) text_ = pango_text_system();
  return *text_;
}

void App::draw_elements(WindowId window, const Element& root) {
  WindowEntry* e = find_window(window);
  if (!e) return;
  Window& w = e->window;
  DrawOptions options{.viewport = w.bounds().size,
                      .rem = w.effective_rem_size(),
                      .text = &text_system(),
                      .states = &w.element_states(),
                      .pointer = w.input_.pointer,
                      .drag_type = w.input_.drag ? std::optional(w.input_.drag->type) : std::nullopt,
                      .now = fg_.now()};
  auto frame = std::make_shared<Frame>(draw_frame(root, options));
  w.frame_ = frame;
  if (frame->wants_redraw) w.refresh();
  // At most one timer waits per window. Without the flag, each redraw made for another reason
  // while an animation runs would start a further timer.
  if (frame->next_frame_at && !w.input_.animation_timer) {
    w.input_.animation_timer = true;
    fg_.detach(redraw_at(weak_from_this(), window, fg_.timer_until(*frame->next_frame_at)));
  }
  w.native().present(*frame);
  fire_focus_changes(*e);
}

Task<void> App::redraw_at(std::weak_ptr<App> weak, WindowId id, Task<void> wait) {
  co_await std::move(wait);
  auto app = weak.lock();
  if (!app) co_return;
  if (WindowEntry* e = app->find_window(id)) {
    // Cleared so that the coming draw can start the next timer; left set, the animation would stop
    // after this frame.
    e->window.input_.animation_timer = false;
    e->window.refresh();
  }
}

bool App::draw_windows() {
  bool drew = false;
  // Collected first, since rendering and the effects after it may open or close windows and change
  // windows_.
  std::vector<WindowId> ids;
  for (auto& w : windows_)
    if (w->window.dirty_ && !w->window.closing()) ids.push_back(w->window.id());
  for (WindowId id : ids) {
    WindowEntry* e = find_window(id);
    if (!e) continue;
    FrameTiming timing{.requested_at = e->window.requested_at_, .window_id = id, .draw_started_at = fg_.now()};
    // Cleared before rendering, so a change made while drawing marks the window again and is drawn
    // by a later call.
    e->window.dirty_ = false;
    e->window.requested_at_ = std::nullopt;
    forget_drawn(id);
    ++update_depth_;  // what the drawing causes runs after it, and is not taken as drawn
    drawing_ = id;
    note_drawn(e->window.root_.id());
    if (e->render) e->render(*this);
    drawing_.reset();
    // Runs after drawing_ is reset, so entities touched by the effects are not noted as used by
    // this window.
    end_update();
    // Those effects may have closed the window, in which case no timing is recorded for it.
    if ((e = find_window(id))) {
      ++e->window.frames_;
      timing.draw_finished_at = fg_.now();
      recorder_.record(timing);
    }
    drew = true;
  }
  return drew;
}

}  // namespace olva::ui

namespace olva::ui {
namespace {
// Suspends for good; its frame is freed when the task's owner drops it.
Task<void> never() { co_await std::suspend_always{}; }
}  // namespace

Task<void> AsyncApp::timer(Duration delay) const {
  auto app = app_.lock();
  if (!app) return never();  // its owner drops it; nothing resumes a task of an ended application
  return app->timer(delay);
}
}  // namespace olva::ui
