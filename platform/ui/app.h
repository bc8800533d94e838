#pragma once
// The application context: the entity store, globals, listeners, the end-of-update effect queue,
// windows and the application's own services. One `App` per application, used on the UI thread.
//
// Updating: `app.update(entity, [](T& value, Context<T>& cx) { ...; cx.notify(); })`. The entity
// is leased for the call; updating or reading it again inside gives the error "the entity is
// already being updated" instead of a second reference. What an update causes (observers of a
// change, subscribers of an event, deferred work, windows to close, releases) waits in the effect
// queue until the outermost update has returned, so listeners always see finished state, and a
// change marked many times in one update reaches each observer once.
//
// Releasing: an entity goes when its last strong handle does, after the current runnable has
// ended (never under a running task): its release listeners run, its listeners are dropped, and
// weak handles then say "entity released".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ui/entity.h"
#include "ui/executor.h"
#include "ui/frame_recorder.h"
#include "ui/platform.h"
#include "ui/window.h"

namespace olva::ui {
struct Element;
class TextSystem;
}  // namespace olva::ui

namespace olva::ui {

class App;
class AsyncApp;

/// Keeps a listener registered while it lives.
class [[nodiscard]] Subscription {
 public:
  struct Listener {
    std::function<void(const void* payload, App& app)> fn;
    bool live = true;
  };
  Subscription() = default;
  explicit Subscription(std::shared_ptr<Listener> l) : listener_(l) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      cancel();
      listener_ = std::move(o.listener_);
    }
    return *this;
  }
  ~Subscription() { cancel(); }
  /// Keeps the listener for the application's whole life.
  void detach() { listener_.reset(); }
  void cancel() {
    if (auto l = listener_.lock()) l->live = false;
    listener_.reset();
  }

 private:
  std::weak_ptr<Listener> listener_;
};

/// What a system notification of the program carried when the person clicked it.
struct NotificationActivation {
  std::string kind;
  std::string value;
};

/// The failure of an entity or global that is in use (leased) further up the stack.
base::Error lease_error();
/// A weak handle's entity has gone.
base::Error released_error();
/// A window handle whose window has closed.
base::Error window_not_found_error();

/// Inside App::update: the application plus the entity being updated.
template <class T>
class Context {
 public:
  Context(App& app, EntityId id) : app_(app), id_(id) {}
  App& app() { return app_; }
  operator App&() { return app_; }
  EntityId entity_id() const { return id_; }

  /// Marks the entity changed: its observers run once the update has ended.
  void notify();
  /// Sends `event` to the entity's subscribers of E, after the update.
  template <class E>
  void emit(E event);
  Entity<T> entity() const;
  WeakEntity<T> weak_entity() const;

  /// Runs `f(T&, Entity<O>, Context<T>&)` on this entity each time `other` changes, while both live.
  template <class O, class F>
  Subscription observe(const Entity<O>& other, F f);
  /// Runs `f(T&, Entity<O>, const E&, Context<T>&)` on this entity for each E that `other` emits.
  template <class E, class O, class F>
  Subscription subscribe(const Entity<O>& other, F f);
  /// Starts `f(WeakEntity<T>, AsyncApp) -> Task<R>` on the UI thread.
  template <class F>
  auto spawn(F f);

 private:
  App& app_;
  EntityId id_;
};

/// A handle to the application for tasks: it does not keep the application alive, and each use
/// fails with "the application has ended" once it has.
class AsyncApp {
 public:
  AsyncApp() = default;
  explicit AsyncApp(std::weak_ptr<App> app) : app_(std::move(app)) {}

  /// Runs `f(App&)` as an update; fails once the application has ended.
  template <class F>
  auto update(F f) const -> base::Result<std::invoke_result_t<F&, App&>>;
  /// Ends after `delay` on the UI clock; never ends once the application has gone.
  Task<void> timer(Duration delay) const;
  /// Runs `fn` on the background pool (see BackgroundExecutor::spawn).
  template <class F>
  auto background(F fn) const;
  bool alive() const { return !app_.expired(); }
  std::shared_ptr<App> lock() const { return app_.lock(); }

 private:
  std::weak_ptr<App> app_;
};

class App : public std::enable_shared_from_this<App> {
 public:
  App(std::unique_ptr<Platform> platform, ForegroundExecutor& foreground, BackgroundExecutor& background,
      FrameRecorder& recorder);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- entities ---

  /// A new entity, its value built by `build(Context<T>&)` (which may already subscribe and spawn).
  template <class T, class Build>
  Entity<T> new_entity(Build build);
  /// A new entity holding `value`.
  template <class T>
  Entity<T> insert_entity(T value) {
    return new_entity<T>([&](Context<T>&) { return std::move(value); });
  }
  /// Runs `f(T&, Context<T>&)` with the entity leased; see the top of this header.
  template <class T, class F>
  auto update(const Entity<T>& entity, F f) -> base::Result<std::invoke_result_t<F&, T&, Context<T>&>>;
  /// Runs `f(const T&)`; fails while the entity is being updated.
  template <class T, class F>
  auto read(const Entity<T>& entity, F f) const -> base::Result<std::invoke_result_t<F&, const T&>>;
  /// Runs `f(App&)` as an update: effects wait until it returns.
  template <class F>
  auto update_app(F f) -> std::invoke_result_t<F&, App&>;

  void notify(EntityId id);
  /// Runs `f(Entity<T>, App&)` after each change of `entity`.
  template <class T, class F>
  Subscription observe(const Entity<T>& entity, F f);
  /// Runs `f(Entity<T>, const E&, App&)` for each E the entity emits.
  template <class E, class T, class F>
  Subscription subscribe(const Entity<T>& entity, F f);
  /// Runs `f(T&, App&)` when the entity is released, just before its value is destroyed.
  template <class T, class F>
  Subscription observe_release(const Entity<T>& entity, F f);
  /// Live entities in the store.
  std::size_t entity_count() const { return live_entities_; }

  // --- globals (one value per type) ---

  template <class G>
  void set_global(G value);
  template <class G>
  bool has_global() const {
    return globals_.contains(typeid(G));
  }
  /// The global; a missing one is a fault of the program (it stops with a message).
  template <class G>
  G& global();
  /// The global, or none when missing or being updated.
  template <class G>
  G* try_global();
  /// The global, made with its default value when missing.
  template <class G>
  G& default_global();
  /// Runs `f(G&, App&)` with the global leased; its observers run after.
  template <class G, class F>
  auto update_global(F f) -> base::Result<std::invoke_result_t<F&, G&, App&>>;
  template <class G>
  std::optional<G> remove_global();
  /// Runs `f(App&)` after each change of the global of G.
  template <class G, class F>
  Subscription observe_global(F f);

  /// Runs `f(App&)` once the current update (and the effects queued before) has ended.
  void defer(std::function<void(App&)> f);

  // --- executors ---

  ForegroundExecutor& foreground() { return fg_; }
  BackgroundExecutor& background() { return bg_; }
  AsyncApp to_async() { return AsyncApp(weak_from_this()); }
  /// Starts `f(AsyncApp) -> Task<R>` on the UI thread; the returned task owns it.
  template <class F>
  auto spawn(F f) -> std::invoke_result_t<F&, AsyncApp>;
  Task<void> timer(Duration delay) { return fg_.timer(delay); }
  Instant now() const { return fg_.now(); }

  // --- the application ---

  void set_app_id(std::string id, std::string name);
  const std::string& app_id() const { return app_id_; }
  void set_menus(std::vector<Menu> menus);
  void activate(bool ignoring_other_apps) { platform_->activate(ignoring_other_apps); }
  /// Begins quitting: the quit listeners' work is awaited (at most kQuitTimeout on the UI clock),
  /// then the windows close and the backend lets its loop go.
  void quit();
  bool is_quitting() const { return quitting_; }
  bool has_quit() const { return quit_done_; }
  static constexpr Duration kQuitTimeout = std::chrono::milliseconds(200);
  /// `f(App&) -> Task<void>`: work the application waits for when it quits.
  template <class F>
  Subscription on_app_quit(F f);
  /// `f(App&, WindowId)` after a window has closed.
  Subscription on_window_closed(std::function<void(App&, WindowId)> f);
  /// Addresses the system hands to the running application ("olva://...").
  void on_open_urls(std::function<void(std::vector<std::string>, App&)> f) { open_urls_ = std::move(f); }
  void on_notification_activated(std::function<void(const NotificationActivation&, App&)> f) {
    notification_activated_ = std::move(f);
  }
  /// From the backend: the system opened addresses / a notification was clicked.
  void handle_open_urls(std::vector<std::string> urls);
  void handle_notification_activated(const NotificationActivation& activation);

  // --- displays and windows ---

  std::vector<Display> displays() const { return platform_->displays(); }
  std::optional<Display> primary_display() const;
  std::optional<Display> find_display(DisplayId id) const;

  /// Opens a window whose root view is `build(Window&, App&) -> Entity<V>`.
  template <class V, class Build>
  base::Result<WindowHandle<V>> open_window(const WindowOptions& options, Build build);
  /// Open windows, oldest first.
  std::vector<AnyWindowHandle> windows() const;
  /// The window the system has active, if it is one of ours.
  std::optional<AnyWindowHandle> active_window() const;
  /// Runs `f(Window&, App&)`; fails with "window not found" once the window has closed.
  template <class F>
  auto update_window(AnyWindowHandle handle, F f) -> base::Result<std::invoke_result_t<F&, Window&, App&>>;
  /// `f(Window&, App&)` after the window's bounds changed.
  Subscription observe_window_bounds(AnyWindowHandle handle, std::function<void(Window&, App&)> f);
  /// `f(Window&, App&)` after the window became active or inactive.
  Subscription observe_window_activation(AnyWindowHandle handle, std::function<void(Window&, App&)> f);

  // --- input (see input.h) ---

  /// Hands an input event to the window's elements, as the backend does.
  void dispatch_input(WindowId window, const InputEvent& event);
  /// Sends `keystroke` through the window's keymap and elements as if typed (`synthetic`: an
  /// interceptor's re-dispatch, which interceptors see marked).
  void dispatch_keystroke(WindowId window, const Keystroke& keystroke, bool synthetic = true);
  /// Runs `f(const A&, App&)` for an A that no element on the focused path takes: the
  /// application's own actions ("olva::Quit").
  template <class A, class F>
  void on_action(F f) {
    action_handlers_[typeid(A)] = [f = std::move(f)](const AnyAction& a, App& app) mutable { f(*a.as<A>(), app); };
  }
  /// Runs `action` as a key binding does: through the window's focused path (the active window
  /// when none is given), then the application's handler. False when nothing took it.
  bool perform_action(const AnyAction& action, std::optional<WindowId> window = std::nullopt);
  /// A menu item was chosen: its action, built by its registered name, is performed. Fails for
  /// a name no action is registered under, or one nothing took.
  base::Result<void> perform_menu_action(std::string_view name);
  /// The key bindings and the actions by name (globals, made empty when first asked for).
  Keymap& keymap() { return default_global<Keymap>(); }
  ActionRegistry& actions() { return default_global<ActionRegistry>(); }
  void write_to_clipboard(const ClipboardItem& item) { platform_->write_to_clipboard(item); }
  std::optional<ClipboardItem> read_from_clipboard() const { return platform_->read_from_clipboard(); }
  /// How long a chord waits for its next key before a binding of its first keys runs.
  static constexpr Duration kChordTimeout = std::chrono::milliseconds(1000);

  /// Draws the windows marked for redraw; true when any was drawn.
  bool draw_windows();
  /// Lays out and paints a window's element tree into its frame and hands it to the backend.
  void draw_elements(WindowId window, const Element& root);
  /// What text is shaped with: Pango on the system's fonts unless set.
  TextSystem& text_system();
  void set_text_system(std::shared_ptr<TextSystem> text) { text_ = std::move(text); }
  Platform& platform() { return *platform_; }
  FrameRecorder& frame_recorder() { return recorder_; }

  /// What a runnable left behind: effects, then releases. The executor calls it after each.
  void flush_effects();

 private:
  template <class T>
  friend class Context;
  template <class V>
  friend class WindowHandle;

  struct Box {
    virtual ~Box() = default;
  };
  template <class T>
  struct TypedBox final : Box {
    explicit TypedBox(T v) : value(std::move(v)) {}
    T value;
  };
  struct Slot {
    std::unique_ptr<Box> box;
    std::uint32_t generation = 0;
    bool live = false;
    bool leased = false;
  };
  /// Ends an entity's lease and the update it was taken for, however the update ends.
  struct LeaseEnd {
    App& app;
    EntityId id;
    ~LeaseEnd() {
      app.slots_[id.index].leased = false;
      app.end_update();
    }
  };
  struct GlobalSlot {
    std::unique_ptr<Box> box;
    bool leased = false;
  };
  struct Effect {
    enum class Kind { notify, emit, global_changed, deferred, close_window } kind;
    EntityId id;
    std::type_index type = typeid(void);
    std::shared_ptr<const void> payload;
    std::function<void(App&)> fn;
    WindowId window = 0;
  };
  enum class ListenKind : std::uint8_t { observe, event, release, global, window_closed, quit, bounds, activation };
  struct ListenKey {
    ListenKind kind;
    std::uint64_t id = 0;
    std::type_index type = typeid(void);
    friend bool operator==(const ListenKey&, const ListenKey&) = default;
  };
  struct ListenKeyHash {
    std::size_t operator()(const ListenKey& k) const noexcept {
      return std::hash<std::uint64_t>{}(k.id * 31 + static_cast<std::uint64_t>(k.kind)) ^ k.type.hash_code();
    }
  };
  struct WindowEntry;
  struct QuitState;

  Slot* live_slot(EntityId id);
  const Slot* live_slot(EntityId id) const;
  EntityId allocate_slot();
  void end_update();
  Subscription listen(ListenKey key, std::function<void(const void*, App&)> fn);
  void fire(const ListenKey& key, const void* payload);
  void drop_listeners_of(EntityId id);
  bool release_dropped();
  void push(Effect e);
  void apply(Effect& e);
  template <class T>
  Entity<T> strong(EntityId id);
  WindowEntry* find_window(WindowId id);
  /// Notes that the window being drawn used the entity.
  void note_drawn(EntityId id) const;
  void forget_drawn(WindowId window);
  base::Result<WindowId> open_platform_window(const WindowOptions& options);
  void attach_root(WindowId id, AnyEntity root, std::function<void(App&)> render);
  void close_window_now(WindowId id);
  void dispatch_mouse(WindowEntry& e, const InputEvent& event);
  void dispatch_key(WindowEntry& e, const Keystroke& keystroke, bool synthetic, bool is_held);
  bool dispatch_action(WindowEntry& e, const AnyAction& action);
  void fire_focus_changes(WindowEntry& e);
  static Task<void> redraw_at(std::weak_ptr<App> weak, WindowId id, Task<void> wait);
  static Task<void> wait_for_chord(std::weak_ptr<App> weak, WindowId id, std::uint64_t generation,
                                   std::optional<AnyAction> fallback, Task<void> wait);
  void finish_quit(bool timed_out);
  [[noreturn]] static void missing_global(const char* type);

  std::unique_ptr<Platform> platform_;
  ForegroundExecutor& fg_;
  BackgroundExecutor& bg_;
  FrameRecorder& recorder_;
  std::shared_ptr<detail::EntityCounts> counts_ = std::make_shared<detail::EntityCounts>();
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::size_t live_entities_ = 0;
  std::unordered_map<std::type_index, GlobalSlot> globals_;
  std::unordered_map<ListenKey, std::vector<std::shared_ptr<Subscription::Listener>>, ListenKeyHash> listeners_;
  std::deque<Effect> effects_;
  std::unordered_map<std::uint64_t, bool> pending_notify_;
  int update_depth_ = 0;
  bool flushing_ = false;
  std::vector<std::unique_ptr<WindowEntry>> windows_;
  WindowId next_window_id_ = 1;
  // The entities each window read or updated while it last drew (its root view always): a
  // change of one of them redraws the window.
  mutable std::unordered_map<std::uint64_t, std::vector<WindowId>> view_windows_;
  mutable std::unordered_map<WindowId, std::vector<std::uint64_t>> window_views_;
  std::optional<WindowId> drawing_;
  std::string app_id_;
  std::function<void(std::vector<std::string>, App&)> open_urls_;
  std::function<void(const NotificationActivation&, App&)> notification_activated_;
  bool quitting_ = false;
  bool quit_done_ = false;
  std::shared_ptr<QuitState> quit_;
  std::shared_ptr<TextSystem> text_;
  std::unordered_map<std::type_index, std::function<void(const AnyAction&, App&)>> action_handlers_;
};

}  // namespace olva::ui

#include "ui/app_impl.h"
