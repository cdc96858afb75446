// published_event_test.cpp -- the outgoing forms a published event shares between sessions.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dictionary.hpp"
#include "published_event.hpp"

// Designated initialisers below leave the optional payloads out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnwheel {
namespace {

// Whichever form a session asks for first, each is computed once and every session gets
// the same bytes.
TEST(PublishedEvent, FormsComputedOnceAndSharedAcrossThreads) {
  Event e{.did = "did:example:bob", .time_us = 7, .kind = EventKind::identity};
  e.identity = Identity{.seq = 1, .did = "did:example:bob", .time = "t", .handle = "bob.test"};
  const PublishedEvent published{Event(e)};
  std::vector<const Result<std::string>*> json(4), zstd(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      zstd[t] = &published.zstd();  // first need may be the frame, which needs the text
      json[t] = &published.json();
    });
  for (auto& t : threads) t.join();
  for (int t = 1; t < 4; ++t) {
    EXPECT_EQ(json[t], json[0]);
    EXPECT_EQ(zstd[t], zstd[0]);
  }
  EXPECT_EQ(published.json_if_ready(), json[0]);
  EXPECT_EQ(published.zstd_if_ready(), zstd[0]);
  ASSERT_TRUE(json[0]->ok());
  EXPECT_EQ(**json[0], encode_event(e));
  const auto expected = compress_event_fresh(encode_event(e));
  ASSERT_EQ(zstd[0]->ok(), expected.ok());
  if (expected.ok()) {
    EXPECT_EQ(**zstd[0], *expected);
  } else {
    EXPECT_EQ(zstd[0]->error(), expected.error());
  }
}

}  // namespace
}  // namespace tarnwheel
