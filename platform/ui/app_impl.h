/*
 * Implements the templates that create, borrow and observe entities, globals and windows. Values
 * live type-erased in boxes, entities in numbered slots and globals in a map keyed by type, and
 * the template argument supplies the cast back. Mutable access marks its target as leased while
 * the callback runs, so a nested borrow of the same target is refused instead of yielding a second
 * reference. These calls also raise update_depth_ and declare a guard before the callback, so the
 * update is closed on return and on exception. Notifications, events and global changes are pushed
 * as effects instead of calling listeners on the spot.
 */
#pragma once
// Template definitions of app.h (included at its end).

namespace olva::ui {

// Pairs a window with the callback that redraws it. That callback finds this entry again by id on
// each call and does not hold its address.
struct App::WindowEntry {
  Window window;
  std::function<void(App&)> render;  // draws the root view; empty for a view that draws nothing
};

// The count is raised before the handle is built around it, just as new_entity calls start first.
// This function does not check that the entity is alive, so the id must come from a context or
// listener that knows it is.
template <class T>
Entity<T> App::strong(EntityId id) {
  counts_->add(id);
  return Entity<T>(AnyEntity(id, counts_, typeid(T)));
}

// The slot, its id and a first handle exist before build runs, so build can already take handles
// to the entity through cx. The guard is declared after the handle and is therefore destroyed
// before it, which ends the lease while the entity is still counted.
template <class T, class Build>
Entity<T> App::new_entity(Build build) {
  EntityId id = allocate_slot();
  counts_->start(id);
  Entity<T> handle(AnyEntity(id, counts_, typeid(T)));
  slots_[id.index].leased = true;  // not there yet: an update inside the build is refused
  ++update_depth_;
  LeaseEnd done{*this, id};
  Context<T> cx(*this, id);
  // The right side of an assignment is evaluated first, so slots_ is indexed only after build
  // returns. Build may create entities and grow slots_, and a Slot reference taken earlier could
  // dangle.
  slots_[id.index].box = std::make_unique<TypedBox<T>>(build(cx));
  slots_[id.index].live = true;
  ++live_entities_;
  return handle;
}

// Liveness is checked before the lease, so a released entity reports released_error. The cast to
// TypedBox<T> is unchecked and relies on the handle carrying the type that new_entity boxed. The
// reference given to f must not outlive the call.
template <class T, class F>
auto App::update(const Entity<T>& entity, F f) -> base::Result<std::invoke_result_t<F&, T&, Context<T>&>> {
  using R = std::invoke_result_t<F&, T&, Context<T>&>;
  EntityId id = entity.id();
  Slot* slot = live_slot(id);
  if (!slot) return std::unexpected(released_error());
  // Updating A inside A's own update stops here, while updating B inside it goes on and takes
  // update_depth_ from 1 to 2.
  if (slot->leased) return std::unexpected(lease_error());
  slot->leased = true;
  ++update_depth_;
  LeaseEnd done{*this, id};
  if (drawing_) note_drawn(id);
  T& value = static_cast<TypedBox<T>*>(slot->box.get())->value;  // boxed: stays put as slots grow
  Context<T> cx(*this, id);
  if constexpr (std::is_void_v<R>) {
    f(value, cx);
    return {};
  } else {
    return f(value, cx);
  }
}

// Takes no lease and leaves update_depth_ alone, so reads of one entity can nest. A read is still
// refused while that entity is being updated or built, because its value may be half changed or
// not there yet.
template <class T, class F>
auto App::read(const Entity<T>& entity, F f) const -> base::Result<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  const Slot* slot = live_slot(entity.id());
  if (!slot) return std::unexpected(released_error());
  if (slot->leased) return std::unexpected(lease_error());
  if (drawing_) note_drawn(entity.id());
  const T& value = static_cast<const TypedBox<T>*>(slot->box.get())->value;
  if constexpr (std::is_void_v<R>) {
    f(value);
    return {};
  } else {
    return f(value);
  }
}

// Leases nothing, so f can borrow any entity, global or window that is free. The result is built
// before Done is destroyed, so end_update runs after f has finished, even when f throws.
template <class F>
auto App::update_app(F f) -> std::invoke_result_t<F&, App&> {
  ++update_depth_;
  struct Done {
    App& app;
    ~Done() { app.end_update(); }
  } done{*this};
  return f(*this);
}

// The listener stores only the id and makes a strong handle when it is called, so a subscription
// does not keep the observed entity alive.
template <class T, class F>
Subscription App::observe(const Entity<T>& entity, F f) {
  EntityId id = entity.id();
  return listen({ListenKind::observe, id.key()}, [this, id, f = std::move(f)](const void*, App& app) mutable {
    f(strong<T>(id), app);
  });
}

// The event type in the key is the one emit records, and the cast from the untyped payload relies
// on the two agreeing.
template <class E, class T, class F>
Subscription App::subscribe(const Entity<T>& entity, F f) {
  EntityId id = entity.id();
  return listen({ListenKind::event, id.key(), typeid(E)}, [this, id, f = std::move(f)](const void* e, App& app) mutable {
    f(strong<T>(id), *static_cast<const E*>(e), app);
  });
}

// Passes the value itself and not a handle, since the entity is on its way out. The constness of
// the payload is cast away so that f may change the value or move from it.
template <class T, class F>
Subscription App::observe_release(const Entity<T>& entity, F f) {
  return listen({ListenKind::release, entity.id().key()}, [f = std::move(f)](const void* box, App& app) mutable {
    // The pointer goes back through Box before the downcast, so whoever raises the release must
    // pass a Box pointer as the payload.
    f(static_cast<TypedBox<T>*>(const_cast<Box*>(static_cast<const Box*>(box)))->value, app);
  });
}

// Creates or replaces the value. A leased global is not replaced, because that would destroy the
// object an update_global callback still refers to.
template <class G>
void App::set_global(G value) {
  auto& slot = globals_[typeid(G)];
  if (slot.leased) missing_global(typeid(G).name());
  slot.box = std::make_unique<TypedBox<G>>(std::move(value));
  push({Effect::Kind::global_changed, {}, typeid(G)});
  // Outside an update the effect is flushed at once; inside one it stays queued.
  if (update_depth_ == 0) flush_effects();
}

// Null means the global is absent, leased by update_global, or has an entry without a box. A
// change made through the pointer pushes no global_changed effect, so use update_global when
// observers must hear of it. The pointer is good only until the global is replaced or removed.
template <class G>
G* App::try_global() {
  auto it = globals_.find(typeid(G));
  if (it == globals_.end() || it->second.leased || !it->second.box) return nullptr;
  return &static_cast<TypedBox<G>*>(it->second.box.get())->value;
}

template <class G>
G& App::global() {
  G* g = try_global<G>();
  if (!g) missing_global(typeid(G).name());
  return *g;
}

// Creating the default pushes no global_changed effect, unlike set_global. An existing entry is
// left as it is, so a leased global still ends in missing_global.
template <class G>
G& App::default_global() {
  if (!globals_.contains(typeid(G))) globals_[typeid(G)].box = std::make_unique<TypedBox<G>>(G{});
  return global<G>();
}

// While f runs, the lease makes try_global return null and remove_global return nothing, so the
// value cannot be taken away beneath f.
template <class G, class F>
auto App::update_global(F f) -> base::Result<std::invoke_result_t<F&, G&, App&>> {
  using R = std::invoke_result_t<F&, G&, App&>;
  auto it = globals_.find(typeid(G));
  if (it == globals_.end() || !it->second.box)
    return base::fail(base::ErrorKind::not_found, "there is no such global");
  if (it->second.leased) return std::unexpected(lease_error());
  it->second.leased = true;
  ++update_depth_;
  struct Done {
    App& app;
    // The effect is pushed whether or not f changed the value. The lease is cleared before
    // end_update, so whatever that call sets off can borrow the global again.
    ~Done() {
      app.globals_[typeid(G)].leased = false;
      app.push({Effect::Kind::global_changed, {}, typeid(G)});
      app.end_update();
    }
  } done{*this};
  G& value = static_cast<TypedBox<G>*>(it->second.box.get())->value;
  if constexpr (std::is_void_v<R>) {
    f(value, *this);
    return {};
  } else {
    return f(value, *this);
  }
}

// Moves the value out before erasing its entry, and pushes no effect, so observers are not told of
// the removal.
template <class G>
std::optional<G> App::remove_global() {
  auto it = globals_.find(typeid(G));
  if (it == globals_.end() || it->second.leased || !it->second.box) return std::nullopt;
  std::optional<G> out(std::move(static_cast<TypedBox<G>*>(it->second.box.get())->value));
  globals_.erase(it);
  return out;
}

// The callback gets no value and must fetch the global from the App itself. Globals have no
// entity, hence the 0 in the key.
template <class G, class F>
Subscription App::observe_global(F f) {
  return listen({ListenKind::global, 0, typeid(G)}, [f = std::move(f)](const void*, App& app) mutable { f(app); });
}

namespace detail {
/// Keeps the callable that made a task in the task's own frame, so its captures live as long.
template <class F, class... A>
auto run_owned(F f, A... args) -> std::invoke_result_t<F&, A&...> {
  // Both f and args are by-value parameters and so live in this frame across suspensions. They are
  // passed on as lvalues, which lets the inner coroutine refer to them until it finishes.
  co_return co_await f(args...);
}
}  // namespace detail

template <class F>
auto App::spawn(F f) -> std::invoke_result_t<F&, AsyncApp> {
  return fg_.spawn(detail::run_owned(std::move(f), to_async()));
}

template <class F>
Subscription App::on_app_quit(F f) {
  // The listener hands its work over through the payload: a slot for the task it returns.
  return listen({ListenKind::quit}, [f = std::move(f)](const void* out, App& app) mutable {
    *static_cast<Task<void>*>(const_cast<void*>(out)) = f(app);
  });
}

// A failure to open the platform window returns before build is called. Building the root and
// attaching it then happen inside one update, so end_update comes after the window has its view.
template <class V, class Build>
base::Result<WindowHandle<V>> App::open_window(const WindowOptions& options, Build build) {
  WindowId id = OLVA_TRY(open_platform_window(options));
  return update_app([&](App& app) -> base::Result<WindowHandle<V>> {
    WindowEntry* entry = app.find_window(id);
    Entity<V> root = build(entry->window, app);
    std::function<void(App&)> render;
    // A view type without a matching render, such as an empty struct, leaves the function empty.
    if constexpr (requires(V& v, Window& w, Context<V>& c) { v.render(w, c); }) {
      // The weak handle keeps this callback from holding the root alive, and the id lookup covers
      // a window that has gone since the last draw.
      render = [id, weak = root.downgrade()](App& app) {
        WindowEntry* e = app.find_window(id);
        if (!e) return;
        auto view = weak.upgrade();
        if (!view) return;
        using R = decltype(std::declval<V&>().render(std::declval<Window&>(), std::declval<Context<V>&>()));
        if constexpr (std::is_void_v<R>) {
          (void)app.update(*view, [&](V& v, Context<V>& cx) { v.render(e->window, cx); });
        } else {
          // The view's elements are laid out and painted once its update has ended.
          auto elements = app.update(*view, [&](V& v, Context<V>& cx) { return v.render(e->window, cx); });
          // An update that was refused gives no elements, and nothing is drawn for that call.
          if (elements) app.draw_elements(id, *elements);
        }
      };
    }
    app.attach_root(id, root.any(), std::move(render));
    return WindowHandle<V>(id);
  });
}

// A window that is closing counts as not found even though its entry still exists. The lease
// covers the window only, so f can still update entities, the root view included.
template <class F>
auto App::update_window(AnyWindowHandle handle, F f) -> base::Result<std::invoke_result_t<F&, Window&, App&>> {
  using R = std::invoke_result_t<F&, Window&, App&>;
  WindowEntry* entry = find_window(handle.id());
  if (!entry || entry->window.closing()) return std::unexpected(window_not_found_error());
  if (entry->window.leased_) return std::unexpected(lease_error());
  entry->window.leased_ = true;
  ++update_depth_;
  WindowId id = handle.id();
  struct Done {
    App& app;
    WindowId id;
    ~Done() {
      // The entry is looked up again because f may have led to its removal. If f asked the window
      // to close, the close is queued only here, once f no longer uses the window reference.
      if (auto* e = app.find_window(id)) {
        e->window.leased_ = false;
        if (e->window.closing()) app.push({.kind = Effect::Kind::close_window, .id = {}, .window = id});
      }
      app.end_update();
    }
  } done{*this, id};
  if constexpr (std::is_void_v<R>) {
    f(entry->window, *this);
    return {};
  } else {
    return f(entry->window, *this);
  }
}

// Leases the window and then its root view. The nested results are flattened into one: a window
// error comes from outer, while a released or leased root comes from the inner result. V must be
// the type the root was built with.
template <class V>
template <class F>
auto WindowHandle<V>::update(App& app, F f) const {
  using R = std::invoke_result_t<F&, V&, Window&, Context<V>&>;
  auto outer = app.update_window(any(), [&](Window& window, App& app) -> base::Result<R> {
    auto root = app.strong<V>(window.root_view().id());
    return app.update(root, [&](V& view, Context<V>& cx) { return f(view, window, cx); });
  });
  if (!outer) return base::Result<R>(std::unexpected(std::move(outer).error()));
  return std::move(*outer);
}

// Goes through update_window, so calling it inside an update of the same window gives the lease
// error.
template <class V>
auto WindowHandle<V>::root(App& app) const {
  return app.update_window(any(), [](Window& window, App& app) { return app.strong<V>(window.root_view().id()); });
}

// --- Context ---

template <class T>
void Context<T>::notify() {
  app_.notify(id_);
}

// The event is queued and not delivered here. Shared ownership keeps it alive until the effect is
// handled, and const stops one listener from altering what the next one sees.
template <class T>
template <class E>
void Context<T>::emit(E event) {
  app_.push({App::Effect::Kind::emit, id_, typeid(E), std::make_shared<const E>(std::move(event))});
}

template <class T>
Entity<T> Context<T>::entity() const {
  return app_.template strong<T>(id_);
}

template <class T>
WeakEntity<T> Context<T>::weak_entity() const {
  return entity().downgrade();
}

// The listener holds its own entity weakly, so a subscription never keeps the observer alive; once
// the observer is released the call does nothing. The callback runs as an update of the observer,
// and a refused update is dropped silently.
template <class T>
template <class O, class F>
Subscription Context<T>::observe(const Entity<O>& other, F f) {
  WeakEntity<T> self = weak_entity();
  return app_.observe(other, [self, f = std::move(f)](Entity<O> changed, App& app) mutable {
    if (auto me = self.upgrade()) {
      (void)app.update(*me, [&](T& value, Context<T>& cx) { f(value, changed, cx); });
    }
  });
}

// Works like observe above, with the event passed by reference, so f must copy whatever it wants
// to keep.
template <class T>
template <class E, class O, class F>
Subscription Context<T>::subscribe(const Entity<O>& other, F f) {
  WeakEntity<T> self = weak_entity();
  return app_.template subscribe<E>(other, [self, f = std::move(f)](Entity<O> from, const E& event, App& app) mutable {
    if (auto me = self.upgrade()) {
      (void)app.update(*me, [&](T& value, Context<T>& cx) { f(value, from, event, cx); });
    }
  });
}

// The task gets a weak handle, so a long wait does not keep the entity alive. It must be ready for
// updates to fail with released_error after a suspension.
template <class T>
template <class F>
auto Context<T>::spawn(F f) {
  return app_.fg_.spawn(detail::run_owned(std::move(f), weak_entity(), app_.to_async()));
}

// --- handles ---

template <class T>
template <class F>
auto Entity<T>::update(App& app, F f) const {
  return app.update(*this, std::move(f));
}

template <class T>
template <class F>
auto Entity<T>::read(const App& app, F f) const {
  return app.read(*this, std::move(f));
}

// The upgraded handle is held until the update returns, so the entity cannot lose its last handle
// while f runs.
template <class T>
template <class F>
auto WeakEntity<T>::update(App& app, F f) const {
  using R = std::invoke_result_t<F&, T&, Context<T>&>;
  auto strong = upgrade();
  if (!strong) return base::Result<R>(std::unexpected(released_error()));
  return app.update(*strong, std::move(f));
}

template <class T>
template <class F>
auto WeakEntity<T>::read(const App& app, F f) const {
  using R = std::invoke_result_t<F&, const T&>;
  auto strong = upgrade();
  if (!strong) return base::Result<R>(std::unexpected(released_error()));
  return app.read(*strong, std::move(f));
}

// --- AsyncApp ---

base::Error app_ended_error();

// The locked pointer keeps the App alive for the whole call. Once the App is gone, the caller gets
// an error and f is not run.
template <class F>
auto AsyncApp::update(F f) const -> base::Result<std::invoke_result_t<F&, App&>> {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_ended_error());
  if constexpr (std::is_void_v<std::invoke_result_t<F&, App&>>) {
    app->update_app(f);
    return {};
  } else {
    return app->update_app(f);
  }
}

// Has no error result, unlike update, so calling it after the App has gone ends the process.
template <class F>
auto AsyncApp::background(F fn) const {
  auto app = app_.lock();
  if (!app) std::abort();  // a task runs only while its application does
  return app->background().spawn(std::move(fn));
}

}  // namespace olva::ui
