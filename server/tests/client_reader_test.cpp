// client_reader_test.cpp -- what the reader makes of a subscriber's bytes: messages and
// control frames, the refusals a server owes a broken peer, and the size and rate bounds.
#include "ws_server/client_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwheel::ws {
namespace {

using namespace std::chrono_literals;
using Clock = ClientReader::Clock;

// One client frame: masked unless told otherwise, with the length in the shortest form.
std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true,
                  std::uint8_t rsv = 0) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | rsv | opcode));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
  }
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
  return out;
}

std::string text(std::string_view s, bool fin = true) { return frame(0x1, s, fin); }
std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + std::string(reason);
}

// What one stream of bytes reads as: the items, written "text:..", "ping:..", "pong:..",
// "close:CODE", and the refusal as "refused CODE: reason".
std::vector<std::string> read_all(const std::string& bytes, std::size_t step = SIZE_MAX) {
  ClientReader reader(Clock::time_point{});
  std::vector<ClientItem> items;
  std::vector<std::string> out;
  std::optional<ReaderRefusal> refusal;
  for (std::size_t at = 0; at < bytes.size() && !refusal; at += step)
    refusal = reader.feed(std::string_view(bytes).substr(at, step), Clock::time_point{}, items);
  for (const ClientItem& i : items) {
    switch (i.kind) {
      case ClientItem::Kind::text: out.push_back("text:" + i.payload); break;
      case ClientItem::Kind::ping: out.push_back("ping:" + i.payload); break;
      case ClientItem::Kind::pong: out.push_back("pong:" + i.payload); break;
      case ClientItem::Kind::close:
        out.push_back("close:" + (i.close_code ? std::to_string(*i.close_code) : std::string("none")));
        break;
    }
  }
  if (refusal) out.push_back("refused " + std::to_string(static_cast<int>(refusal->code)) + ": " + refusal->reason);
  return out;
}

TEST(ClientReader, FramesAndRefusals) {
  const std::string big(MAX_CLIENT_MESSAGE_BYTES, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
  } cases[] = {
      {"one text message", text("{\"a\":1}"), {"text:{\"a\":1}"}},
      {"fragments with a ping between them", text("ab", false) + frame(0x9, "p") + frame(0x0, "cd"),
       {"ping:p", "text:abcd"}},
      {"pong, then an empty text", frame(0xA, "x") + text(""), {"pong:x", "text:"}},
      {"close with a code and reason", frame(0x8, close_payload(1001, "bye")), {"close:1001"}},
      {"empty close", frame(0x8, ""), {"close:none"}},
      {"a 16-bit length", text(std::string(300, 'm')), {"text:" + std::string(300, 'm')}},
      {"the largest message, with a 64-bit length", text(big), {"text:" + big}},
      {"one byte over", frame(0x1, big + "y", false), {"refused 1008: message too big: at most 131072 bytes"}},
      {"too big across fragments",
       text(std::string(MAX_CLIENT_MESSAGE_BYTES / 2, 'a'), false) + frame(0x0, std::string(MAX_CLIENT_MESSAGE_BYTES / 2 + 1, 'b')),
       {"refused 1008: message too big: at most 131072 bytes"}},
      {"binary", frame(0x2, "zz"), {"refused 1003: binary messages are not accepted"}},
      {"unmasked", frame(0x1, "a", true, false), {"refused 1002: client frames must be masked"}},
      {"reserved bit", frame(0x1, "a", true, true, 0x40), {"refused 1002: reserved bits set (no extension was agreed)"}},
      {"unknown opcode", frame(0x3, ""), {"refused 1002: unknown opcode"}},
      {"continuation without a message", frame(0x0, "a"), {"refused 1002: continuation frame without a message"}},
      {"a message inside a message", text("a", false) + text("b"),
       {"refused 1002: new message before the previous one ended"}},
      {"fragmented ping", frame(0x9, "a", false), {"refused 1002: fragmented control frame"}},
      {"long ping", frame(0x9, std::string(126, 'p')), {"refused 1002: control frame too long"}},
      {"close of one byte", frame(0x8, "\x03"), {"refused 1002: close frame of one byte"}},
      {"reserved close code", frame(0x8, close_payload(1005)), {"refused 1002: invalid close code"}},
      {"close reason not UTF-8", frame(0x8, close_payload(1000, "\xff")),
       {"refused 1007: close reason is not valid UTF-8"}},
      {"text not UTF-8, after a good one", text("ok") + text("\xc3"),
       {"text:ok", "refused 1007: text message is not valid UTF-8"}},
      {"nothing read after a refusal", frame(0x2, "") + text("later"), {"refused 1003: binary messages are not accepted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.bytes), c.expected);
    EXPECT_EQ(read_all(c.bytes, 1), c.expected) << "byte by byte";
    EXPECT_EQ(read_all(c.bytes, 7), c.expected) << "in pieces of 7";
  }
}

// A partial frame is kept until the rest comes; items come out as their last byte does.
TEST(ClientReader, HoldsAPartialFrameUntilItsEnd) {
  ClientReader reader(Clock::time_point{});
  std::vector<ClientItem> items;
  const std::string bytes = text("hello");
  EXPECT_FALSE(reader.feed(std::string_view(bytes).substr(0, 4), Clock::time_point{}, items));
  EXPECT_TRUE(items.empty());
  EXPECT_FALSE(reader.feed(std::string_view(bytes).substr(4), Clock::time_point{}, items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload, "hello");
}

// The burst goes at once; then frames come back at the sustained rate, and a frame beyond
// them is refused with its own reason and limit.
TEST(ClientReader, RateBound) {
  const Clock::time_point t0{};
  ClientReader reader(t0);
  std::vector<ClientItem> items;
  std::string burst;
  for (unsigned i = 0; i < CLIENT_FRAME_BURST; ++i) burst += frame(0x9, "");
  EXPECT_FALSE(reader.feed(burst, t0, items));
  EXPECT_EQ(items.size(), CLIENT_FRAME_BURST);
  // One second later exactly the sustained rate is back.
  std::string second;
  for (unsigned i = 0; i < CLIENT_FRAMES_PER_SECOND; ++i) second += frame(0x9, "");
  EXPECT_FALSE(reader.feed(second, t0 + 1s, items));
  auto refusal = reader.feed(frame(0x9, ""), t0 + 1s, items);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, CloseCode::policy_violation);
  EXPECT_EQ(refusal->reason, "too many messages: at most 5 a second");
  EXPECT_EQ(refusal->limit, ReaderLimit::message_rate);
  EXPECT_EQ(items.size(), CLIENT_FRAME_BURST + CLIENT_FRAMES_PER_SECOND);

  // A client at the sustained rate for a long time is never refused.
  ClientReader steady(t0);
  for (int i = 0; i < 1000; ++i)
    ASSERT_FALSE(steady.feed(frame(0x9, ""), t0 + i * 200ms, items)) << "frame " << i;
}

// Fragments cost too: empty continuations, which never reach the size bound, run out of
// tokens within a bounded number of frames, while long messages cut into 4 KiB frames (as
// Beast's clients send them) still pass at the burst.
TEST(ClientReader, EveryFragmentCosts) {
  const Clock::time_point t0{};
  std::vector<ClientItem> items;
  ClientReader flooded(t0);
  std::string flood = text("", false);
  const std::string empty = frame(0x0, "", false);
  const std::size_t allowed = CLIENT_FRAME_BURST * CLIENT_FRAGMENTS_PER_TOKEN;
  for (std::size_t i = 0; i < allowed + 1; ++i) flood += empty;
  const auto refusal = flooded.feed(flood, t0, items);
  ASSERT_TRUE(refusal) << "an endless message of empty fragments is refused";
  EXPECT_EQ(refusal->reason, "too many messages: at most 5 a second");
  EXPECT_EQ(refusal->limit, ReaderLimit::message_rate);

  ClientReader beast(t0);
  const std::string piece(4096, 'x');
  std::string messages;
  for (int m = 0; m < 8; ++m) {
    messages += text(piece, false);
    for (int f = 1; f < 15; ++f) messages += frame(0x0, piece, false);
    messages += frame(0x0, piece);
  }
  items.clear();
  EXPECT_FALSE(beast.feed(messages, t0, items));
  EXPECT_EQ(items.size(), 8u);
}

TEST(ClientReader, ServerCloseAndPongFrames) {
  EXPECT_EQ(close_frame(std::nullopt), std::string("\x88\x00", 2));
  EXPECT_EQ(close_frame(1008, "no"), std::string("\x88\x04\x03\xf0no", 6));
  // A long reason is cut to the 123 bytes a Close has room for, between characters.
  const std::string reason = std::string(122, 'r') + "\xc3\xa9";  // 124 bytes, é last
  const std::string f = close_frame(1008, reason);
  EXPECT_EQ(f.size(), 2u + 2u + 122u);
  EXPECT_EQ(pong_frame("abc"), std::string("\x8a\x03" "abc", 5));
}

}  // namespace
}  // namespace tarnwheel::ws
