/*
 * Packs channel data into length-prefixed frames and cuts such frames back out of a byte stream.
 * Both directions go through the same little-endian helpers, so the byte order is settled in one
 * place. On the receiving side feed() appends to buffer_, and next() is called repeatedly until it
 * stops returning a frame; consumed_ marks where the next unread header starts.
 */
#include "wire/frame.h"

#include <cstring>

namespace olva::wexel_core {

std::uint32_t read_u32_le(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // shifted by 24 would run into the sign bit.
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
         std::uint32_t(b[3]) << 24;
}

std::uint16_t read_u16_le(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return std::uint16_t(b[0] | b[1] << 8);
}

void put_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

void put_u16_le(std::string& out, std::uint16_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char(v >> 8));
}

void encode_frame(std::string& out, std::uint32_t channel, std::uint8_t kind, std::string_view payload) {
  out.reserve(out.size() + kHeaderSize + payload.size());
  put_u32_le(out, channel);
  out.push_back(char(kind));
  put_u32_le(out, std::uint32_t(payload.size()));
  out.append(payload);
}

std::string encode_frame(std::uint32_t channel, std::uint8_t kind, std::string_view payload) {
  std::string out;
  encode_frame(out, channel, kind, payload);
  return out;
}

std::string oversized_frame_text(std::uint64_t length) {
  return "a frame of " + std::to_string(length) + " bytes is over the " + std::to_string(kMaxPayload) +
         " byte limit";
}

void FrameDecoder::feed(std::string_view bytes) {
  // Compact only when the consumed prefix is worth moving.
  if (consumed_ > 0 && (consumed_ >= buffer_.size() || consumed_ > 65536)) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

Decoded FrameDecoder::next(Frame& out) {
  if (pending() < kHeaderSize) return Decoded::need_more;
  const char* h = buffer_.data() + consumed_;
  std::uint32_t length = read_u32_le(h + 5);
  std::uint8_t kind = std::uint8_t(h[4]);
  if (length > kMaxPayload) {
    error_ = oversized_frame_text(length);
    return Decoded::broken;
  }
  if (kind > kLastKnownKind) {
    error_ = "a frame of unknown kind " + std::to_string(kind);
    return Decoded::broken;
  }
  // Nothing has been consumed yet, so a later call reads the same header again once more bytes are
  // in. A 5-byte payload needs 14 pending bytes.
  if (pending() < kHeaderSize + length) return Decoded::need_more;
  out.channel = read_u32_le(h);
  out.kind = kind;
  out.payload.assign(h + kHeaderSize, length);
  consumed_ += kHeaderSize + length;
  return Decoded::frame;
}

}  // namespace olva::wexel_core
