// The Asio headers every task-running source reads; compiled once into the shared precompiled
// header (cmake/olva.cmake).
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
