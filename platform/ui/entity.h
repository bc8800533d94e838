#pragma once
// Handles to the application's entities. The state itself lives in the application's entity
// store (app.h); a handle names a slot and the generation it was made in, so a handle to a
// released entity can never reach the slot's next occupant.
//
// `Entity<T>` is strong: the entity lives while one exists. `WeakEntity<T>` does not keep it and
// says "entity released" once it has gone. Handles may be copied and dropped on any thread; the
// entity itself is only touched on the UI thread, through the application.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <utility>
#include <vector>

namespace olva::ui {

/// A slot of the entity store and the generation it was filled in.
struct EntityId {
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  friend bool operator==(EntityId, EntityId) = default;
  std::uint64_t key() const { return (std::uint64_t{generation} << 32) | index; }
};

namespace detail {
/// The strong counts of every slot, shared by the handles (thread-safe). A count that falls to
/// zero queues the entity for release on the UI thread.
class EntityCounts {
 public:
  void start(EntityId id);
  void add(EntityId id);
  void drop(EntityId id);
  /// A strong reference from a weak one: none once the count fell to zero or the slot moved on.
  bool try_add(EntityId id);
  bool alive(EntityId id) const;
  /// The entities whose last strong handle went since the last call.
  std::vector<EntityId> take_dropped();
  /// The slot is free again: its generation moves on.
  void retire(EntityId id);

 private:
  struct Count {
    std::uint32_t generation = 0;
    std::uint32_t strong = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Count> counts_;
  std::vector<EntityId> dropped_;
};
}  // namespace detail

class App;
template <class T>
class Context;
template <class T>
class WeakEntity;

/// A strong handle to an entity of any type.
class AnyEntity {
 public:
  AnyEntity() = default;
  AnyEntity(EntityId id, std::shared_ptr<detail::EntityCounts> counts, std::type_index type)
      : id_(id), counts_(std::move(counts)), type_(type) {}
  AnyEntity(const AnyEntity& o) : id_(o.id_), counts_(o.counts_), type_(o.type_) {
    if (counts_) counts_->add(id_);
  }
  AnyEntity(AnyEntity&& o) noexcept
      : id_(o.id_), counts_(std::move(o.counts_)), type_(o.type_) {}
  AnyEntity& operator=(AnyEntity o) noexcept {
    swap(o);
    return *this;
  }
  ~AnyEntity() {
    if (counts_) counts_->drop(id_);
  }
  void swap(AnyEntity& o) noexcept {
    std::swap(id_, o.id_);
    std::swap(counts_, o.counts_);
    std::swap(type_, o.type_);
  }

  EntityId id() const { return id_; }
  std::type_index type() const { return type_; }
  explicit operator bool() const { return static_cast<bool>(counts_); }
  std::weak_ptr<detail::EntityCounts> weak_counts() const { return counts_; }
  friend bool operator==(const AnyEntity& a, const AnyEntity& b) { return a.id_ == b.id_; }

 private:
  EntityId id_;
  std::shared_ptr<detail::EntityCounts> counts_;
  std::type_index type_ = typeid(void);
};

/// A strong, typed handle.
template <class T>
class Entity {
 public:
  Entity() = default;
  EntityId id() const { return any_.id(); }
  explicit operator bool() const { return static_cast<bool>(any_); }
  const AnyEntity& any() const { return any_; }
  friend bool operator==(const Entity& a, const Entity& b) { return a.any_ == b.any_; }

  WeakEntity<T> downgrade() const;

  /// Updates the entity through the application (see App::update).
  template <class F>
  auto update(App& app, F f) const;
  /// Reads the entity through the application (see App::read).
  template <class F>
  auto read(const App& app, F f) const;

 private:
  friend class App;
  template <class U>
  friend class WeakEntity;
  explicit Entity(AnyEntity any) : any_(std::move(any)) {}
  AnyEntity any_;
};

/// A handle that does not keep the entity alive.
template <class T>
class WeakEntity {
 public:
  WeakEntity() = default;
  EntityId id() const { return id_; }

  /// A strong handle while the entity lives.
  std::optional<Entity<T>> upgrade() const {
    auto counts = counts_.lock();
    if (!counts || !counts->try_add(id_)) return std::nullopt;
    return Entity<T>(AnyEntity(id_, std::move(counts), typeid(T)));
  }
  bool alive() const {
    auto counts = counts_.lock();
    return counts && counts->alive(id_);
  }
  /// Updates the entity, or fails with "entity released" once it has gone.
  template <class F>
  auto update(App& app, F f) const;
  template <class F>
  auto read(const App& app, F f) const;
  friend bool operator==(const WeakEntity& a, const WeakEntity& b) { return a.id_ == b.id_; }

 private:
  template <class U>
  friend class Entity;
  WeakEntity(EntityId id, std::weak_ptr<detail::EntityCounts> counts) : id_(id), counts_(std::move(counts)) {}
  EntityId id_;
  std::weak_ptr<detail::EntityCounts> counts_;
};

template <class T>
WeakEntity<T> Entity<T>::downgrade() const {
  return WeakEntity<T>(id(), any_.weak_counts());
}

}  // namespace olva::ui

template <>
struct std::hash<olva::ui::EntityId> {
  std::size_t operator()(olva::ui::EntityId id) const noexcept { return std::hash<std::uint64_t>{}(id.key()); }
};
