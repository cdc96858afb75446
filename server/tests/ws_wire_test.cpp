// ws_wire_test.cpp -- server frame headers at the length-encoding boundaries and the
// handshake accept value.
#include "ws_server/wire.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tarnwheel::ws {
namespace {

TEST(FrameHeader, LengthEncodingBoundaries) {
  struct Case {
    Opcode op;
    std::uint64_t len;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {Opcode::text, 0, {0x81, 0x00}},
      {Opcode::binary, 125, {0x82, 125}},
      {Opcode::text, 126, {0x81, 126, 0x00, 126}},
      {Opcode::text, 65535, {0x81, 126, 0xFF, 0xFF}},
      {Opcode::binary, 65536, {0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
      {Opcode::text, 0x0102030405060708ull, {0x81, 127, 1, 2, 3, 4, 5, 6, 7, 8}},
      {Opcode::close, 0, {0x88, 0x00}},
  };
  for (const auto& c : cases) {
    std::uint8_t out[MAX_FRAME_HEADER] = {};
    std::size_t n = write_frame_header(c.op, c.len, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.bytes) << "length " << c.len;
  }
}

TEST(AcceptKey, MatchesTheProtocolExampleAndTakesAnyKey) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Keys are used as sent, whatever their length (values from Python's hashlib and
  // base64, an implementation of its own).
  EXPECT_EQ(accept_key(std::string(300, 'k')), "0epks0nN8rNytIigCrEHZPQGWfI=");
  EXPECT_EQ(accept_key(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

}  // namespace
}  // namespace tarnwheel::ws
