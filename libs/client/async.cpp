#include "client/async.h"

namespace olva::client {

boost::asio::thread_pool& request_pool() {
  // Never joined: a thread may sit in a long stream read when the process ends.
  static auto* pool = new boost::asio::thread_pool(16);
  return *pool;
}

}  // namespace olva::client
