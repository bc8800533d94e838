#pragma once
// Frames on a session connection after the hello: a 9-byte little-endian header
// {u32 channel, u8 kind, u32 length} and at most 16 MiB of payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


namespace olva::wexel_core {

inline constexpr std::uint32_t kMaxPayload = 16u * 1024u * 1024u;
inline constexpr std::size_t kHeaderSize = 9;

/// The kind byte of a frame; its meaning depends on the channel (see the server's channel code).
enum FrameKind : std::uint8_t {
  kMessage = 0,    // channel 0: one JSON-RPC message; streams: data
  kCredit = 1,     // u32 count of stream bytes the client has taken
  kClose = 2,      // end of a stream
  kWord = 3,       // 4-byte value: a size request or notice
  kFocus = 4,      // 1 byte: the client's view holds the focus
  kDisplay = 5,    // display facts as JSON
  kAutomatic = 6,  // input the client's terminal model produced by itself
};
inline constexpr std::uint8_t kLastKnownKind = 6;

/// One decoded frame.
struct Frame {
  std::uint32_t channel = 0;
  std::uint8_t kind = 0;
  std::string payload;
};

/// Appends one encoded frame to `out`.
void encode_frame(std::string& out, std::uint32_t channel, std::uint8_t kind, std::string_view payload);
std::string encode_frame(std::uint32_t channel, std::uint8_t kind, std::string_view payload);

/// The text of a header that announces too much payload.
std::string oversized_frame_text(std::uint64_t length);

/// What the decoder found next.
enum class Decoded { frame, need_more, broken };

/// Cuts frames off a byte stream. A header that announces more than 16 MiB, or a kind byte no
/// peer sends, breaks the protocol: it is reported as soon as the 9 header bytes are in.
/// (Plain results rather than std::expected, so the clang fuzz build can use it too.)
class FrameDecoder {
 public:
  void feed(std::string_view bytes);
  /// Fills `out` with the next complete frame; on `broken`, `error()` says what was wrong.
  Decoded next(Frame& out);
  [[nodiscard]] const std::string& error() const { return error_; }
  /// Bytes that were fed and not yet consumed (a partial frame when non-zero after next()).
  [[nodiscard]] std::size_t pending() const { return buffer_.size() - consumed_; }

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::string error_;
};

std::uint32_t read_u32_le(const char* p);
std::uint16_t read_u16_le(const char* p);
void put_u32_le(std::string& out, std::uint32_t v);
void put_u16_le(std::string& out, std::uint16_t v);

}  // namespace olva::wexel_core
