#include "base/async/notifier.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <unordered_set>
#include <vector>

namespace olva::base::async::detail {
namespace {

// Every live notifier, so that a runtime can find the waits its tasks left parked.
std::mutex g_registry_mutex;
std::unordered_set<Notifier*>& registry() {
  static auto* set = new std::unordered_set<Notifier*>();  // outlives static destructors
  return *set;
}

}  // namespace

boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (auto* e = ex.target<IoExecutor>()) return &e->context();
  if (auto* s = ex.target<boost::asio::strand<IoExecutor>>()) return &s->get_inner_executor().context();
  if (auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>())
    return io_context_of(s->get_inner_executor());
  return nullptr;
}

Notifier::Notifier() {
  std::lock_guard lock(g_registry_mutex);
  registry().insert(this);
}

Notifier::~Notifier() {
  std::lock_guard lock(g_registry_mutex);
  registry().erase(this);
}

void drop_parked_waits(boost::asio::io_context* io) {
  std::vector<std::shared_ptr<Notifier::WaiterBase>> dropped;
  {
    std::lock_guard reg(g_registry_mutex);
    for (Notifier* n : registry()) {
      std::lock_guard lock(n->mutex_);
      for (auto it = n->waiters_.begin(); it != n->waiters_.end();) {
        if ((*it)->context == io) {
          (*it)->queued = false;
          dropped.push_back(std::move(*it));
          it = n->waiters_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Destroying the handlers unwinds their tasks, which may touch notifiers: no lock is held here.
  dropped.clear();
}

}  // namespace olva::base::async::detail
