// published_event_test.cpp -- the outgoing forms a published event shares between sessions.
#include <gtest/gtest.h>

#include <cstdint>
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
// the same bytes. Each computation charges its form's bytes to the event, so the event's
// own byte count tells how often the forms were computed.
TEST(PublishedEvent, FormsComputedOnceAndSharedAcrossThreads) {
  Event e{.did = "did:example:bob", .time_us = 7, .kind = EventKind::identity};
  e.identity = Identity{.seq = 1, .did = "did:example:bob", .time = "t", .handle = "bob.test"};
  const PublishedEvent published{Event(e)};
  const std::uint64_t bare = published.held_bytes();
  EXPECT_EQ(published.json_if_ready(), nullptr);
  EXPECT_EQ(published.zstd_if_ready(), nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      (void)published.zstd();  // first need may be the frame, which needs the text
      (void)published.json();
    });
  for (auto& t : threads) t.join();
  const Result<std::string>* json = published.json_if_ready();
  const Result<std::string>* zstd = published.zstd_if_ready();
  ASSERT_NE(json, nullptr);
  ASSERT_NE(zstd, nullptr);
  auto charged = [](const Result<std::string>& form) -> std::uint64_t { return form.ok() ? form->capacity() + 1 : 0; };
  EXPECT_EQ(published.held_bytes(), bare + charged(*json) + charged(*zstd)) << "each form computed once";
  ASSERT_TRUE(json->ok());
  EXPECT_EQ(**json, encode_event(e));
  const auto expected = compress_event_fresh(encode_event(e));
  ASSERT_EQ(zstd->ok(), expected.ok());
  if (expected.ok()) {
    EXPECT_EQ(**zstd, *expected);
  } else {
    EXPECT_EQ(zstd->error(), expected.error());
  }
}

}  // namespace
}  // namespace tarnwheel
