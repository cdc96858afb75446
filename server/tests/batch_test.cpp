// batch_test.cpp -- messages framed back to back in a batch, several writes in one batch,
// and the accounting of a write that got only part of its bytes out.
#include "ws_server/batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwheel {
namespace {

// Two writes in one batch: the second's regions, ends and payload counts are its own,
// not the batch's.
TEST(Batch, RegionsCountTheirOwnMessages) {
  Batch batch;
  Region a = batch.open();
  batch.add(a, ws::Opcode::text, "abc");
  Region b = batch.open();
  batch.add(b, ws::Opcode::binary, std::string(200, 'z'));  // a 4-byte header
  batch.add(b, ws::Opcode::text, "");
  EXPECT_EQ(batch.bytes(a), std::string("\x81\x03" "abc", 5));
  EXPECT_EQ(a.messages(), 1u);
  EXPECT_EQ(b.messages(), 2u);
  EXPECT_EQ(b.size(), 4u + 200 + 2);
  EXPECT_EQ(batch.bytes(b).substr(0, 4), std::string("\x82\x7e\x00\xc8", 4));
  EXPECT_EQ(batch.all(a).payload_bytes, 3u);
  EXPECT_EQ(batch.all(b).count, 2u);
  EXPECT_EQ(batch.all(b).payload_bytes, 200u);
  const std::vector<MessageEnd> ends = batch.ends(b);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].framed, 204u);
  EXPECT_EQ(ends[0].payload, 200u);
  EXPECT_EQ(ends[1].framed, 206u);
  EXPECT_EQ(ends[1].payload, 200u);
  EXPECT_EQ(batch.all(batch.open()).count, 0u) << "an empty region";
}

// A write cut anywhere counts exactly the messages whose frames got out whole, and knows
// whether it stopped between two messages.
TEST(Batch, WriteCutAnywhereCountsWholeMessages) {
  // Messages of payload 3, 0 and 5: frames end at 5, 7 and 14.
  const std::vector<MessageEnd> ends = {{5, 3}, {7, 3}, {14, 8}};
  struct Case {
    std::size_t written;
    std::size_t count, payload;
    bool boundary;
  } cases[] = {
      {0, 0, 0, true}, {1, 0, 0, false}, {4, 0, 0, false}, {5, 1, 3, true},   {6, 1, 3, false},
      {7, 2, 3, true}, {8, 2, 3, false}, {13, 2, 3, false}, {14, 3, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const Delivered d = whole_messages(ends, c.written);
    EXPECT_EQ(d.count, c.count);
    EXPECT_EQ(d.payload_bytes, c.payload);
    EXPECT_EQ(at_message_boundary(ends, c.written), c.boundary);
  }
}

// What a short write leaves: the rest of its bytes and every message end of the write, so
// that finishing it later counts from the write's start.
TEST(Batch, UnwrittenKeepsTheRestAndTheEnds) {
  Batch batch;
  Region before = batch.open();
  batch.add(before, ws::Opcode::text, "xx");  // another session's write
  Region r = batch.open();
  batch.add(r, ws::Opcode::text, "hello");
  batch.add(r, ws::Opcode::text, "world!");
  const Unwritten u(batch, r, 3);
  EXPECT_EQ(u.offset, 3u);
  EXPECT_EQ(u.bytes, std::string(batch.bytes(r).substr(3)));
  ASSERT_EQ(u.ends.size(), 2u);
  EXPECT_EQ(whole_messages(u.ends, u.offset + u.bytes.size()).payload_bytes, 11u);
  EXPECT_EQ(whole_messages(u.ends, 7).count, 1u);
}

// A write is full at its message bound or its byte bound, whichever comes first.
TEST(Batch, WriteBounds) {
  Batch batch;
  Region by_count = batch.open();
  while (!Batch::full(by_count)) batch.add(by_count, ws::Opcode::text, "m");
  EXPECT_EQ(by_count.messages(), MAX_BATCH_MESSAGES);
  Region by_bytes = batch.open();
  const std::string big(MAX_BATCH_BYTES / 4, 'b');
  while (!Batch::full(by_bytes)) batch.add(by_bytes, ws::Opcode::text, big);
  EXPECT_EQ(by_bytes.messages(), 4u) << "the write that crosses the bound is the last";
  EXPECT_GE(by_bytes.size(), MAX_BATCH_BYTES);
}

// Clearing keeps the room of writes within the bound, and gives back a batch grown past it.
TEST(Batch, ClearKeepsItsRoomUpToTheBound) {
  Batch batch(1024);
  batch.clear();
  EXPECT_GE(batch.bytes().capacity(), 1024u) << "the first clear reserves the room";
  Region r = batch.open();
  batch.add(r, ws::Opcode::text, std::string(500, 'a'));
  const char* room = batch.bytes().data();
  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.bytes().data(), room) << "an ordinary write reuses the buffer";
  r = batch.open();
  batch.add(r, ws::Opcode::text, std::string(5000, 'b'));
  batch.clear();
  EXPECT_GE(batch.bytes().capacity(), 1024u);
  EXPECT_LT(batch.bytes().capacity(), 5000u) << "an outsized batch gives its room back";
}

}  // namespace
}  // namespace tarnwheel
