// Feeds arbitrary bytes through the connection's opening and framing: the hello line reader, the
// hello judge, then the frame decoder on whatever follows the line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "wire/frame.h"
#include "wire/hello.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace olva::wexel_core;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks the read size, so boundaries vary with the input.
  std::size_t step = size ? std::size_t(data[0] % 64) + 1 : 1;
  HelloLineReader hello;
  FrameDecoder frames;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    auto piece = bytes.substr(i, step);
    if (!hello.line()) {
      if (!hello.feed(piece)) return 0;
      if (!hello.line()) continue;
      boost::json::value id;
      HelloRequest req;
      (void)parse_hello(*hello.line(), req, &id);
      piece = {};
      std::string rest = hello.take_rest();
      frames.feed(rest);
    } else {
      frames.feed(piece);
    }
    Frame f;
    for (;;) {
      auto d = frames.next(f);
      if (d == Decoded::broken) return 0;
      if (d == Decoded::need_more) break;
      if (f.payload.size() > kMaxPayload) __builtin_trap();
    }
  }
  return 0;
}
