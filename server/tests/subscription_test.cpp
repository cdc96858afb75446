// subscription_test.cpp -- the filter rule a subscriber's events pass, and the message an
// event becomes on its wire, whichever way the event reaches the session.
#include "ws_server/subscription.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dictionary.hpp"

namespace tarnwheel {
namespace {

Event event(std::string did, EventKind kind, std::optional<std::string> collection) {
  Event e;
  e.did = std::move(did);
  e.time_us = 1;
  e.kind = kind;
  if (collection) e.commit = Commit{"3aaa", CommitOperation::create, std::move(*collection), "3bbb", std::nullopt, std::nullopt};
  if (kind == EventKind::identity) e.identity = Identity{7, e.did, "2024-01-01T00:00:00Z", std::nullopt};
  return e;
}

SubscribeOptions options(std::vector<std::string> collections, std::vector<std::string> dids) {
  SubscribeOptions o;
  o.wantedCollections = std::move(collections);
  o.wantedDids = std::move(dids);
  return o;
}

// The rule, asked of a live event and of the same event as the log stores it (did and
// collection): the two answers never differ.
TEST(Subscription, FilterRule) {
  const std::vector<std::string> many_dids = {"did:1", "did:2", "did:3", "did:4", "did:a"};  // past the scan
  struct Case {
    const char* name;
    std::vector<std::string> collections, dids;
    Event event;
    bool wanted;
  } cases[] = {
      {"no filter", {}, {}, event("did:a", EventKind::identity, std::nullopt), true},
      {"did wanted", {}, {"did:a"}, event("did:a", EventKind::commit, "a.post"), true},
      {"did not wanted", {}, {"did:a"}, event("did:b", EventKind::commit, "a.post"), false},
      {"did among many", {}, many_dids, event("did:a", EventKind::commit, "a.post"), true},
      {"did not among many", {}, many_dids, event("did:5", EventKind::commit, "a.post"), false},
      {"collection wanted", {"a.post"}, {}, event("did:a", EventKind::commit, "a.post"), true},
      {"collection differs in case", {"a.post"}, {}, event("did:a", EventKind::commit, "A.post"), false},
      {"commit without payload", {"a.post"}, {}, event("did:a", EventKind::commit, std::nullopt), false},
      {"not a commit", {"a.post"}, {}, event("did:a", EventKind::identity, std::nullopt), false},
      {"both conditions", {"a.post"}, {"did:a"}, event("did:a", EventKind::commit, "a.post"), true},
      {"both, collection fails", {"a.like"}, {"did:a"}, event("did:a", EventKind::commit, "a.post"), false},
      {"'.*' is an exact name", {"a.*"}, {}, event("did:a", EventKind::commit, "a.post"), false},
      {"'.*' matches itself", {"a.*"}, {}, event("did:a", EventKind::commit, "a.*"), true},
      {"commas split", {"a.like, a.post"}, {}, event("did:a", EventKind::commit, "a.post"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Subscription sub = Subscription::from_options(options(c.collections, c.dids)).value();
    EXPECT_EQ(sub.wants(c.event), c.wanted);
    EXPECT_EQ(sub.wants(c.event.did, filtered_collection(c.event)), c.wanted);
    EXPECT_TRUE(sub.collection_prefixes().empty());
  }
}

// Prefixes (none unless set): a collection passes when it starts with one; they join the
// exact names, and a DID condition still applies.
TEST(Subscription, CollectionPrefixes) {
  Subscription sub(WantedSet{"b.exact"}, WantedSet{}, false);
  sub.set_collection_prefixes({"a.feed."});
  EXPECT_TRUE(sub.filters_collections());
  EXPECT_TRUE(sub.wants(event("did:a", EventKind::commit, "a.feed.post")));
  EXPECT_TRUE(sub.wants(event("did:a", EventKind::commit, "b.exact")));
  EXPECT_FALSE(sub.wants(event("did:a", EventKind::commit, "a.feedx")));
  EXPECT_FALSE(sub.wants(event("did:a", EventKind::identity, std::nullopt)));
  EXPECT_TRUE(sub.wants_collection(event("did:z", EventKind::commit, "a.feed.like")));
  Subscription by_did(WantedSet{}, WantedSet{"did:a"}, false);
  by_did.set_collection_prefixes({"a."});
  EXPECT_FALSE(by_did.wants(event("did:b", EventKind::commit, "a.post")));
  EXPECT_TRUE(by_did.wants(event("did:a", EventKind::commit, "a.post")));
}

// A few prefixes are compared one by one, more are looked up by the pieces of the name
// that end at a dot: both find exactly the prefixes the name starts with.
TEST(Subscription, PrefixesFoundWhateverTheirNumber) {
  const std::vector<std::string> few = {"a.feed.", "b."};
  const std::vector<std::string> many = {"a.feed.", "a.feed.post.", "a.graph.", "b.", "c.d.e.", "x.y.z.w.v."};
  const std::string_view names[] = {
      "a.feed.post", "a.feed.", "a.feed", "a.feedx.post", "a.feed.post.v2", "a.graph", "a.graph.follow", "b.",
      "b", "bb.c", "c.d.e", "c.d.e.f", "c.d.ex", "x.y.z.w.v.u", "x.y.z.w", "", ".", "a..feed.post", "\xC3\xA9.b."};
  for (const auto* prefixes : {&few, &many}) {
    Subscription sub;
    sub.set_collection_prefixes(*prefixes);
    for (std::string_view name : names) {
      SCOPED_TRACE(std::string(name) + " among " + std::to_string(prefixes->size()) + " prefixes");
      bool starts = false;
      for (const std::string& p : *prefixes) starts = starts || name.starts_with(p);
      EXPECT_EQ(sub.wants("did:a", name), starts);
    }
  }
}

// With prefixes allowed (subscribers that may send messages), an element ending in ".*"
// is the prefix before its "*"; any other stays an exact name.
TEST(Subscription, PrefixesFromTheListsOnlyWhenAllowed) {
  const Subscription sub = Subscription::from_lists({"a.feed.*, b.exact", "c*", "a.feed.*"}, {}, false, true).value();
  EXPECT_EQ(sub.collection_prefixes(), std::vector<std::string>{"a.feed."});
  EXPECT_EQ(sub.collections(), (WantedSet{"b.exact", "c*"}));
  EXPECT_TRUE(sub.wants(event("did:a", EventKind::commit, "a.feed.post")));
  EXPECT_FALSE(sub.wants(event("did:a", EventKind::commit, "a.feedpost")));
  const Subscription off = Subscription::from_lists({"a.feed.*"}, {}, false, false).value();
  EXPECT_TRUE(off.collection_prefixes().empty());
  EXPECT_FALSE(off.wants(event("did:a", EventKind::commit, "a.feed.post")));
}

// The wanted-keys caps count distinct keys after splitting, prefixes with collections;
// one over refuses with the reason and names the limit.
TEST(Subscription, WantedKeysAreCapped) {
  auto many = [](std::size_t n, const std::string& stem) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(stem + std::to_string(i));
    return v;
  };
  auto with_extra = [](std::vector<std::string> v, std::string extra) {
    v.push_back(std::move(extra));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::string> collections, dids;
    const char* reason;  // nullptr: accepted
    std::string_view limit;
  } cases[] = {
      {"DIDs at the cap, a repeat not counted", {}, with_extra(many(MAX_WANTED_DIDS, "d"), " d0 ,d1"), nullptr, ""},
      {"one DID over", {}, many(MAX_WANTED_DIDS + 1, "d"), "too many wanted DIDs: at most 2000", "wanted_dids"},
      {"collections at the cap", many(MAX_WANTED_COLLECTIONS, "c"), {}, nullptr, ""},
      {"a prefix over", with_extra(many(MAX_WANTED_COLLECTIONS, "c"), "p.*"), {},
       "too many wanted collections: at most 200", "wanted_collections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view limit;
    auto sub = Subscription::from_lists(c.collections, c.dids, false, true, &limit);
    ASSERT_EQ(static_cast<bool>(sub), c.reason == nullptr);
    if (c.reason) {
      EXPECT_EQ(sub.error().message, c.reason);
    }
    EXPECT_EQ(limit, c.limit);
  }
}

// One event framed every way a session frames it: from the hub (computing the form or
// only when ready) and from its JSON text (replay). All give the same message: a text
// frame of the JSON, or a binary frame of the zstd frame when compressed.
TEST(Subscription, FramingIsTheSameOnEveryPath) {
  const Event e = event("did:a", EventKind::commit, "a.post");
  const std::string json = encode_event(e);
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    const Subscription sub(WantedSet{}, WantedSet{}, compress);
    EXPECT_EQ(sub.opcode(), compress ? ws::Opcode::binary : ws::Opcode::text);
    Result<std::string> body = compress ? compress_event(json) : Result<std::string>(json);
    if (!body) GTEST_SKIP() << "no dictionary in this build";
    std::uint8_t header[ws::MAX_FRAME_HEADER];
    const std::size_t header_len = ws::write_frame_header(sub.opcode(), body->size(), header);
    const std::string message = std::string(reinterpret_cast<const char*>(header), header_len) + *body;

    const PublishedEvent published{Event(e)};
    Batch batch;
    Region not_ready = batch.open();
    EXPECT_FALSE(sub.frame_if_ready(published, batch, not_ready)) << "never computes a form";
    EXPECT_EQ(not_ready.messages(), 0u);

    Region live = batch.open();
    EXPECT_EQ(sub.frame(published, batch, live), nullptr);
    Region ready = batch.open();
    EXPECT_TRUE(sub.frame_if_ready(published, batch, ready));
    Region logged = batch.open();
    EXPECT_TRUE(sub.frame_text(json, batch, logged).ok());
    for (const Region* r : {&live, &ready, &logged}) {
      EXPECT_EQ(r->messages(), 1u);
      EXPECT_EQ(batch.bytes(*r), message);
      EXPECT_EQ(batch.all(*r).payload_bytes, body->size());
    }
  }
}

}  // namespace
}  // namespace tarnwheel
