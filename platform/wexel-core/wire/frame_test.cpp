/*
 * Checks the wire layer from both ends: frames are encoded and decoded under different read sizes,
 * and hello lines are collected and judged. The frame tests build raw headers with the production
 * put helpers, which lets them announce lengths and kinds without supplying a payload. The hello
 * tests also cover the handover, where bytes behind the line feed must come out unchanged for the
 * frame decoder, and the JSON text used in replies.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "wire/hello.h"

namespace olva::wexel_core {
namespace {

std::string header(std::uint32_t channel, std::uint8_t kind, std::uint32_t length) {
  std::string h;
  put_u32_le(h, channel);
  h.push_back(char(kind));
  put_u32_le(h, length);
  return h;
}

TEST(WexelFrameCodec, EncodesLittleEndianHeader) {
  // The explicit lengths are needed because the expected bytes contain NULs, at which a plain C
  // string would end.
  EXPECT_EQ(encode_frame(0, kMessage, "{}"), std::string("\0\0\0\0\0\2\0\0\0{}", 11));
  EXPECT_EQ(encode_frame(0x01020304, kClose, ""), std::string("\4\3\2\1\2\0\0\0\0", 9));
}

TEST(WexelFrameCodec, DecodesFramesWhateverTheReadBoundaries) {
  std::string stream = encode_frame(7, kMessage, "hello") + encode_frame(0, kMessage, "") +
                       encode_frame(3, kCredit, std::string("\x10\0\0\0", 4));
  // The stream is 14 + 9 + 13 = 36 bytes. Steps of 1 and 4 split headers, a step of 10 cuts the
  // first frame inside its payload, and the full size delivers all three frames in one feed.
  for (std::size_t step : {std::size_t(1), std::size_t(4), std::size_t(10), stream.size()}) {
    FrameDecoder d;
    std::vector<Frame> got;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      d.feed(std::string_view(stream).substr(i, step));
      Frame f;
      Decoded r;
      while ((r = d.next(f)) == Decoded::frame) got.push_back(std::move(f));
      ASSERT_EQ(r, Decoded::need_more);
    }
    ASSERT_EQ(got.size(), 3u) << "step " << step;
    EXPECT_EQ(got[0].channel, 7u);
    EXPECT_EQ(got[0].payload, "hello");
    EXPECT_EQ(got[1].payload, "");
    EXPECT_EQ(got[2].kind, kCredit);
    EXPECT_EQ(d.pending(), 0u);
  }
}

TEST(WexelFrameCodec, RefusesOversizeAndUnknownKindsAsSoonAsTheHeaderIsIn) {
  struct Case {
    std::string header;
    const char* error;
  } cases[] = {
      {header(0, kMessage, kMaxPayload + 1), "a frame of 16777217 bytes is over the 16777216 byte limit"},
      {header(5, 7, 0), "a frame of unknown kind 7"},
      {header(5, 255, 3), "a frame of unknown kind 255"},
  };
  for (auto& c : cases) {
    FrameDecoder d;
    d.feed(c.header);
    Frame f;
    ASSERT_EQ(d.next(f), Decoded::broken);
    EXPECT_EQ(d.error(), c.error);
  }
  // Exactly the limit is a frame: it only waits for its payload.
  FrameDecoder d;
  d.feed(header(0, kMessage, kMaxPayload));
  Frame f;
  EXPECT_EQ(d.next(f), Decoded::need_more);
  EXPECT_EQ(d.pending(), kHeaderSize);
}

TEST(WexelHelloLine, KeepsTheBytesAfterTheLineForFrames) {
  HelloLineReader r;
  ASSERT_TRUE(r.feed("{\"a\":"));
  EXPECT_FALSE(r.line());
  // The carriage return stays part of the line, since only the line feed ends it; the frame behind
  // it arrives in the same read.
  std::string more = "1}\r\n" + encode_frame(0, kMessage, "x");
  ASSERT_TRUE(r.feed(more));
  ASSERT_TRUE(r.line());
  EXPECT_EQ(*r.line(), "{\"a\":1}\r\n");
  EXPECT_EQ(r.take_rest(), encode_frame(0, kMessage, "x"));
}

TEST(WexelHelloLine, GivesUpOnALineWithoutEnd) {
  HelloLineReader r;
  std::string chunk(1 << 20, 'x');
  bool failed = false;
  // Sixteen chunks of 1 MiB reach kMaxHelloLine exactly and are still accepted; the seventeenth
  // goes over it and makes feed() return false.
  for (int i = 0; i < 17 && !failed; ++i) failed = !r.feed(chunk);
  EXPECT_TRUE(failed);
}

TEST(WexelHelloLine, JudgesTheRequest) {
  struct Case {
    const char* line;
    const char* kind;  // nullptr: accepted
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true,"generation":1}})", nullptr},
      {R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true,"generation":1}}  )", nullptr},
      {R"({"id":0,"method":"hello","params":{"framed":true,"generation":2}})", "unsupported_generation"},
      {R"({"id":0,"method":"hello","params":{"framed":true,"generation":-1}})", "invalid_params"},
      {R"({"id":0,"method":"hello","params":{"generation":1}})", "needs_framed"},
      {R"({"id":0,"method":"hello","params":{"framed":"yes","generation":1}})", "needs_framed"},
      {R"({"id":0,"method":"hello"})", "invalid_params"},
      {R"({"id":0,"method":"doc.get","params":{}})", "needs_framed"},
      {R"({"id":0})", "invalid_request"},
      {R"([1,2])", "invalid_request"},
      {R"({"id":0,"method":"hello",)", "parse_error"},
      {"", "parse_error"},
  };
  for (auto& c : cases) {
    boost::json::value id;
    HelloRequest req;
    // The id starts as null and stays so for lines that carry none; here only the verdict's kind
    // and the generation are compared.
    auto refused = parse_hello(c.line, req, &id);
    if (!c.kind) {
      EXPECT_FALSE(refused) << c.line;
      EXPECT_EQ(req.generation, 1u);
      continue;
    }
    ASSERT_TRUE(refused) << c.line;
    EXPECT_EQ(refused->kind, c.kind) << c.line;
  }
}

TEST(WexelJsonText, WritesNumbersAsEveryReaderTakesThem) {
  // 2.0 must keep its fraction, and the largest unsigned 64-bit integer must not pass through a
  // double, which would round it.
  auto v = boost::json::parse(R"({"a":[0.5,2.0,1e300,-3,18446744073709551615,"q\"\u0001"],"b":{}})");
  EXPECT_EQ(json_text(v), R"({"a":[0.5,2.0,1e+300,-3,18446744073709551615,"q\"\u0001"],"b":{}})");
}

TEST(WexelHelloLine, ErrorsCarryCodeKindAndTheRequestId) {
  // The failure has no hint, so data holds the kind alone.
  auto text = rpc_error_text(7, rpc_failure("unknown_method", "no such method"));
  EXPECT_EQ(text, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no such method","data":{"kind":"unknown_method"}}})");
}

}  // namespace
}  // namespace olva::wexel_core
