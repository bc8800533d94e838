/*
 * Keeps a table of session slots as a service of the io_context, and reaches it from whichever
 * coroutine asks, through that coroutine's executor. Callers on the same context with the same key
 * therefore share one slot, and the table's mutex guards the lookup alone, not what callers do
 * with the slot.
 */
#include "wexel/clients.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <mutex>

#include "base/async/notifier.h"

namespace olva::wexel {

namespace asio = boost::asio;
using base::async::Task;

namespace {

/// The slots of one io_context; dropped with it.
class SlotTable : public asio::execution_context::service {
 public:
  using key_type = SlotTable;
  static inline asio::execution_context::id id;

  explicit SlotTable(asio::execution_context& context) : asio::execution_context::service(context) {}

  std::shared_ptr<SessionSlot> slot(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[key];
    if (!slot) slot = std::make_shared<SessionSlot>();
    return slot;
  }

  std::size_t live() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, slot] : slots_)
      if (slot->client && !slot->client->end_reason()) ++n;
    return n;
  }

 private:
  void shutdown() override {
    // Declared before the lock, so it is destroyed after the unlock: the slots are let go without
    // the mutex held.
    std::map<std::string, std::shared_ptr<SessionSlot>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(slots_);
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SessionSlot>> slots_;
};

SlotTable& table_of(const base::async::Executor& ex) {
  // Asio makes the table on the first use in a context and returns the same one afterwards.
  return asio::use_service<SlotTable>(*base::async::detail::io_context_of(ex));
}

}  // namespace

Task<std::shared_ptr<SessionSlot>> session_slot(std::string key) {
  co_return table_of(co_await asio::this_coro::executor).slot(key);
}

Task<std::size_t> live_session_clients() { co_return table_of(co_await asio::this_coro::executor).live(); }

}  // namespace olva::wexel
