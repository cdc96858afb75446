// tail_test.cpp -- tarnwheel-tail: its URL and query building, decompression and pretty
// lines, then the program itself against a live daemon fed by tarnwheel-feed.
#include <algorithm>
#include <set>
#include <regex>

#include <gtest/gtest.h>

#include "dictionary.hpp"
#include "live_daemon.hpp"
#include "tail.hpp"
#include "tarnwheel/event.hpp"

namespace {

using namespace tarnwheel;
using namespace tarnwheel::live;

TEST(TailUrl, TargetsFromUrlsAndOptions) {
  struct Case {
    std::string url;
    tail::Wanted wanted;
    std::string host_header, port, target;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9001", {}, "127.0.0.1:9001", "9001", "/subscribe"},
      {"127.0.0.1:9001/", {}, "127.0.0.1:9001", "9001", "/subscribe"},
      {"ws://example.test", {}, "example.test", "80", "/subscribe"},
      {"WS://[::1]:9/feed?x=1", {{}, {}, true}, "[::1]:9", "9", "/feed?x=1&compress=true"},
      {"ws://h:1/subscribe?",
       {{"a.b.post", "x y&z=1"}, {"did:plc:\xC3\xA9"}, false},
       "h:1",
       "1",
       "/subscribe?wantedCollections=a.b.post&wantedCollections=x%20y%26z%3D1&wantedDids=did%3Aplc%3A%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = tail::parse_server_url(c.url);
    ASSERT_TRUE(url.ok()) << url.error().message;
    EXPECT_EQ(url->host_header, c.host_header);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(tail::subscribe_target(*url, c.wanted), c.target);
  }
  EXPECT_EQ(tail::parse_server_url("ws://[::1]:9")->host, "::1");
  for (const char* bad : {"wss://h:1", "http://h:1", "ws://:9001", "ws://h:", "ws://h:70000", "ws://h:9x", "ws://[::1"})
    EXPECT_FALSE(tail::parse_server_url(bad).ok()) << bad;
}

TEST(TailDecompressor, RoundTripsDaemonFramesAndRefusesOthers) {
  const std::string json =
      R"({"did":"did:example:alice","time_us":1700000000000001,"kind":"commit","commit":{"rev":"3aaa","operation":"create","collection":"a.b.post","rkey":"3bbb"}})";
  auto frame = compress_event(json);
  ASSERT_TRUE(frame.ok());
  tail::Decompressor d;
  ASSERT_TRUE(d.ready());
  // Twice: the context is reused and must not carry state from one frame to the next.
  for (int i = 0; i < 2; ++i) {
    auto out = d.decompress(*frame);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(*out, json);
  }
  // A large message needs more room than the first guess.
  const std::string big = "{\"text\":\"" + std::string(1 << 20, 'a') + "\"}";
  auto big_frame = compress_event(big);
  ASSERT_TRUE(big_frame.ok());
  auto big_out = d.decompress(*big_frame);
  ASSERT_TRUE(big_out.ok()) << big_out.error().message;
  EXPECT_EQ(*big_out, big);

  std::string corrupt = *frame;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  corrupt.pop_back();
  EXPECT_FALSE(d.decompress(corrupt).ok());
  EXPECT_FALSE(d.decompress("not zstd").ok());
  EXPECT_FALSE(d.decompress("").ok());
  EXPECT_FALSE(d.decompress(*frame + *frame).ok());  // one message, one frame
}

TEST(TailPretty, OneShortSafeLinePerEvent) {
  const std::string long_text = std::string(79, 'x') + "\xC3\xA9" + "tail";  // é straddles the cut
  const struct {
    std::string json, line;
  } cases[] = {
      {R"({"did":"did:x:a","time_us":1700000003125000,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c.post","rkey":"k1","record":{"text":"hi\u001b[2Jthere\u0085!"}}})",
       "22:13:23.125 commit create did:x:a c.post/k1 \"hi [2Jthere !\""},
      {R"({"did":"did:x:a","time_us":0,"kind":"commit","commit":{"rev":"r","operation":"delete","collection":"c.post","rkey":"k1"}})",
       "00:00:00.000 commit delete did:x:a c.post/k1"},
      {R"({"did":"did:x:a","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c","rkey":"k","record":{"text":")" +
           long_text + R"("}}})",
       "00:00:00.000 commit create did:x:a c/k \"" + std::string(79, 'x') + "\u2026\""},
      {R"({"did":"did:x:b","time_us":-1000,"kind":"identity","identity":{"seq":1,"did":"did:x:b","time":"t","handle":"b.test"}})",
       "23:59:59.999 identity did:x:b handle=b.test"},
      {R"({"did":"did:x:c","time_us":0,"kind":"account","account":{"seq":1,"did":"did:x:c","time":"t","active":false,"status":"deactivated"}})",
       "00:00:00.000 account did:x:c inactive status=deactivated"},
      {R"({"did":"did:x:d","time_us":0,"kind":"commit"})", "00:00:00.000 commit did:x:d"},
      {"not an event\x1b]0;owned\x07", "not an event ]0;owned "},
  };
  for (const auto& c : cases) EXPECT_EQ(tail::pretty_line(c.json), c.line) << c.json;
}

// ---------------------------------------------------------------------------------------
// The program against a live daemon.

class TailLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new Daemon(100, 500); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(daemon_->ready()) << daemon_->log(); }

  // Runs tarnwheel-tail on the daemon. Unless `interrupt_after` is given, it must end by
  // itself (--count) well within the generous limit.
  Finished tail(std::vector<std::string> args, std::optional<std::chrono::milliseconds> interrupt_after = {}) {
    args.insert(args.begin(), {kTail, daemon_->url()});
    Finished r = run(std::move(args), scratch_.path, interrupt_after.value_or(30000ms));
    EXPECT_EQ(r.overran, interrupt_after.has_value()) << r.err;
    return r;
  }

  // Every line decodes as an event; the events.
  static std::vector<Event> events_of(const Finished& r) {
    std::vector<Event> out;
    for (const auto& line : lines(r.out)) {
      auto e = decode_event(line);
      EXPECT_TRUE(e.ok()) << line;
      if (e.ok()) out.push_back(std::move(*e));
    }
    return out;
  }

  static Daemon* daemon_;
  TempDir scratch_;
};
Daemon* TailLive::daemon_ = nullptr;

TEST_F(TailLive, PrintsPlainAndCompressedEventsAsJsonLines) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    const std::string metric = std::string("tarnwheel_server_events_sent_total{compressed=\"") +
                               (compress ? "true" : "false") + "\"}";
    std::vector<std::string> args{"--count", "20", "--quiet"};
    if (compress) args.push_back("--compress");
    Finished r = tail(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(events_of(r).size(), 20u) << r.out;
    // The daemon really sent this kind of message.
    EXPECT_NE(http_get(daemon_->port(), "/metrics").find(metric), std::string::npos);
  }
}

TEST_F(TailLive, FiltersByCollectionAndDid) {
  // The feed draws accounts from a large pool with skewed popularity: the accounts of a
  // sample, taken together, recur within moments.
  Finished sample = tail({"--count", "60", "--quiet"});
  ASSERT_EQ(sample.exit_code, 0) << sample.err;
  std::set<std::string> dids;
  for (const auto& e : events_of(sample)) dids.insert(e.did);
  ASSERT_FALSE(dids.empty());
  std::vector<std::string> args{"--count", "5", "--quiet"};
  for (const auto& d : dids) args.insert(args.end(), {"--did", d});

  Finished by_did = tail(args);
  ASSERT_EQ(by_did.exit_code, 0) << by_did.err;
  auto events = events_of(by_did);
  EXPECT_EQ(events.size(), 5u);
  for (const auto& e : events) EXPECT_TRUE(dids.contains(e.did)) << e.did;
  const std::string did = events.empty() ? *dids.begin() : events[0].did;

  Finished by_collection = tail({"--count", "15", "--quiet", "--compress", "--collection", "com.example.feed.like",
                            "--collection", "com.example.feed.post"});
  ASSERT_EQ(by_collection.exit_code, 0) << by_collection.err;
  events = events_of(by_collection);
  EXPECT_EQ(events.size(), 15u);
  for (const auto& e : events) {
    ASSERT_TRUE(e.commit);
    EXPECT_TRUE(e.commit->collection == "com.example.feed.like" || e.commit->collection == "com.example.feed.post")
        << e.commit->collection;
  }

  // Both filters must hold: a busy account in a collection nobody writes gets nothing.
  Finished none = tail({"--quiet", "--did", did, "--collection", "no.such.collection"}, 1500ms);
  EXPECT_EQ(none.exit_code, 0) << none.err;  // ended by SIGINT after the time limit
  EXPECT_EQ(none.out, "");
}

TEST_F(TailLive, PrettyLinesAndSummary) {
  Finished r = tail({"--pretty", "--count", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto got = lines(r.out);
  ASSERT_EQ(got.size(), 5u);
  const std::regex shape(R"(\d\d:\d\d:\d\d\.\d\d\d (commit (create|update|delete)|identity|account) did:\S+.*)");
  for (const auto& line : got) EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_NE(r.err.find("connected to ws://127.0.0.1:"), std::string::npos) << r.err;
}

TEST_F(TailLive, CtrlCEndsWithStatusZeroAndFlushedOutput) {
  Child child({kTail, daemon_->url(), "--quiet"}, scratch_.path + "/c.out", scratch_.path + "/c.err");
  ASSERT_TRUE(child.started());
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       read_file(scratch_.path + "/c.out").empty() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  child.signal(SIGINT);
  auto status = child.wait(10000ms);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string out = read_file(scratch_.path + "/c.out");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');  // no line cut in half
  for (const auto& line : lines(out)) EXPECT_TRUE(decode_event(line).ok()) << line;
}

TEST(TailRefusal, CapacityRefusalShowsStatusAndBody) {
  Daemon daemon(0);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  TempDir scratch;
  Finished r = run({kTail, daemon.url(), "--count", "1"}, scratch.path, 30000ms);
  EXPECT_FALSE(r.overran);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("503 Service Unavailable: at subscriber capacity"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // A bad query is refused for good: no retry even with --reconnect.
  Finished bad = run({kTail, daemon.url() + "/subscribe?cursor=x", "--reconnect"}, scratch.path, 30000ms);
  EXPECT_FALSE(bad.overran);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("400 Bad Request: Failed to deserialize query string: invalid digit found in string"),
            std::string::npos)
      << bad.err;

  // Capacity is worth waiting for: --reconnect keeps trying, with growing pauses.
  Finished retry = run({kTail, daemon.url(), "--reconnect"}, scratch.path, 2500ms);
  EXPECT_TRUE(retry.overran);
  EXPECT_EQ(retry.exit_code, 0);  // stopped by SIGINT
  EXPECT_NE(retry.err.find("reconnecting in 0.5 s"), std::string::npos) << retry.err;
  EXPECT_NE(retry.err.find("reconnecting in 1.0 s"), std::string::npos) << retry.err;
}

TEST(TailClosed, DaemonGoingAwayEndsWithAClearMessage) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  TempDir scratch;
  Child child({kTail, daemon.url(), "--quiet"}, scratch.path + "/c.out", scratch.path + "/c.err");
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       read_file(scratch.path + "/c.out").empty() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  daemon.stop();
  auto status = child.wait(20000ms);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(read_file(scratch.path + "/c.err").find("connection"), std::string::npos);
}

// Help, version and usage errors in the daemon's shape: help and version on standard
// output with status 0, errors on standard error with the usage line and status 2.
TEST(TailUsage, HelpVersionAndUsageErrors) {
  TempDir scratch;
  for (const char* flag : {"--help", "-h"}) {
    Finished help = run({kTail, flag}, scratch.path, 10000ms);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("\nUsage: tarnwheel-tail [URL] [OPTIONS]\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--collection"), std::string::npos);
    EXPECT_NE(help.out.find("-V, --version"), std::string::npos);
  }
  for (const char* flag : {"--version", "-V"}) {
    Finished version = run({kTail, flag}, scratch.path, 10000ms);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "tarnwheel-tail 0.1.0\n");
  }
  const std::vector<std::vector<std::string>> usage_errors = {
      {"--count", "0"}, {"--count"}, {"--bogus"}, {"wss://h:1"}, {"ws://a:1", "ws://b:2"}};
  for (std::vector<std::string> args : usage_errors) {
    args.insert(args.begin(), kTail);
    Finished r = run(args, scratch.path, 10000ms);
    EXPECT_EQ(r.exit_code, 2) << args[1];
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\nUsage: tarnwheel-tail [URL] [OPTIONS]\n\nFor more information, try '--help'.\n"))
        << r.err;
  }
}

}  // namespace
