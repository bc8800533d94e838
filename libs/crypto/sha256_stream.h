#pragma once
// SHA-256 over data that arrives piece by piece (a file streamed in chunks), without holding it.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace olva::crypto {

/// Feeds pieces in order; `finish` gives the digest of all of them.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace olva::crypto
