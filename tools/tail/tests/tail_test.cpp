// tail_test.cpp -- tarnwheel-tail: its URL and query building, decompression and pretty
// lines, then the program itself against a live daemon fed by tarnwheel-feed, directly and
// through a TLS front.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <regex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "dictionary.hpp"
#include "live_daemon.hpp"
#include "tail.hpp"
#include "tarnwheel/event.hpp"

namespace {

using namespace tarnwheel;
using namespace tarnwheel::live;

// How many lines of `out` decode as events.
std::size_t events_of_lines(const std::string& out) {
  std::size_t n = 0;
  for (const auto& line : lines(out)) n += decode_event(line).ok();
  return n;
}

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
      {"wss://example.test", {}, "example.test", "443", "/subscribe"},
      {"WSS://example.test:8443/s", {}, "example.test:8443", "8443", "/s"},
      {"WS://[::1]:9/feed?x=1", {{}, {}, true}, "[::1]:9", "9", "/feed?x=1&compress=true"},
      {"ws://h:1", {{"c"}, {}, true, -5}, "h:1", "1", "/subscribe?wantedCollections=c&compress=true&cursor=-5"},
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
  EXPECT_FALSE(tail::parse_server_url("ws://h:1")->tls);
  EXPECT_FALSE(tail::parse_server_url("h:1")->tls);
  EXPECT_TRUE(tail::parse_server_url("wss://h:1")->tls);
  for (const char* bad : {"https://h:1", "http://h:1", "ws://:9001", "wss://h:", "ws://h:70000", "ws://h:9x", "ws://[::1"})
    EXPECT_FALSE(tail::parse_server_url(bad).ok()) << bad;
}

// A dictionary from a file or from the daemon is taken only when it is a zstd dictionary
// and, from the daemon, the one its header announces; one with another ID does not decode
// the daemon's frames (zstd names the mismatch rather than giving wrong bytes).
TEST(TailDictionary, ChecksWhatItIsGivenOrServed) {
  const std::string ours = read_file(kDictionary);
  ASSERT_GT(ours.size(), 8u);
  const std::uint32_t id = tail::dictionary_id(ours);
  ASSERT_NE(id, 0u);
  std::string other = ours;  // the same tables under another ID (bytes 4..7, little-endian)
  other[4] = char(other[4] ^ 1);
  const std::uint32_t other_id = tail::dictionary_id(other);
  ASSERT_NE(other_id, id);

  const struct {
    std::string bytes, announced, problem;
  } cases[] = {
      {ours, std::to_string(id), ""},
      {ours, "", ""},  // no header: the bytes name themselves
      {ours, std::to_string(other_id), "its ID is " + std::to_string(id) + ", the daemon announced " + std::to_string(other_id)},
      {"<html>not found</html>", "", "not a zstd dictionary"},
      {"", "", "not a zstd dictionary"},
      {std::string(tail::MAX_DICTIONARY_BYTES + 1, 'x'), "", "larger than 16777216 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tail::served_dictionary_problem(c.bytes, c.announced), c.problem) << c.bytes.substr(0, 30);

  const std::string json = R"({"did":"did:x:a","time_us":1,"kind":"identity"})";
  auto frame = compress_event(json);
  ASSERT_TRUE(frame.ok());
  auto with_ours = Decompressor(ours).decompress(*frame);
  ASSERT_TRUE(with_ours.ok()) << with_ours.error().message;
  EXPECT_EQ(*with_ours, json);
  auto with_other = Decompressor(other).decompress(*frame);
  ASSERT_FALSE(with_other.ok());
  EXPECT_NE(with_other.error().message.find("Dictionary mismatch"), std::string::npos) << with_other.error().message;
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

class TailLive : public SharedDaemonSuite {
 protected:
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

  TempDir scratch_;
};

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

// --compress takes the dictionary the daemon serves, saying where it came from; a file
// given takes its place without asking the daemon; a file that is no dictionary is a
// usage error before anything connects.
TEST_F(TailLive, CompressedWithTheDaemonsDictionaryOrTheOneGiven) {
  const std::string where = "http://127.0.0.1:" + std::to_string(daemon_->port()) + "/dictionary";
  Finished fetched = tail({"--compress", "--count", "5"});
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(events_of(fetched).size(), 5u);
  EXPECT_NE(fetched.err.find("dictionary 1612007021 (112640 bytes) from " + where), std::string::npos)
      << fetched.err;

  Finished given = tail({"--compress", "--dictionary", kDictionary, "--count", "5"});
  EXPECT_EQ(given.exit_code, 0) << given.err;
  EXPECT_EQ(events_of(given).size(), 5u);
  EXPECT_EQ(given.err.find("/dictionary"), std::string::npos) << given.err;

  const std::string not_one = scratch_.path + "/not.dict";
  std::ofstream(not_one) << "not a dictionary";
  for (const auto& [file, why] : {std::pair{not_one, "cannot use " + not_one + " as a zstd dictionary: not a zstd dictionary"},
                                  std::pair{scratch_.path + "/absent.dict",
                                            "cannot read " + scratch_.path + "/absent.dict: No such file or directory"}}) {
    Finished bad = run({kTail, daemon_->url(), "--compress", "--dictionary", file}, scratch_.path, 30000ms);
    EXPECT_FALSE(bad.overran);
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find(why), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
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

// --filters: each line of standard input replaces the running session's filter at one
// point of the stream (the likes stop, the posts begin); --hello: the daemon waits for the
// filter the program sends first. Both with a daemon that reads what subscribers send.
TEST(TailFilters, StandardInputChangesTheFilterAndHelloStartsTheStream) {
  Daemon daemon(100, 200, false, false, true);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  TempDir scratch;
  const std::string out = scratch.path + "/filters.out";
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  tarnwheel::testing::Launch launch;
  launch.argv = {kTail, daemon.url(), "--quiet", "--filters", "--collection", "com.example.feed.like"};
  launch.out_path = out;
  launch.err_path = scratch.path + "/filters.err";
  launch.in_fd = input[0];
  Child child(std::move(launch));
  ::close(input[0]);
  ASSERT_TRUE(child.started());
  const auto collections = [&] {
    std::vector<std::string> got;
    for (const auto& line : lines(read_file(out))) {
      auto e = decode_event(line);
      EXPECT_TRUE(e.ok()) << line;
      if (e.ok()) got.push_back(e->commit ? e->commit->collection : "");
    }
    return got;
  };
  const auto wait_for = [&](std::size_t n, const std::string& collection) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      const auto got = collections();
      if (std::size_t(std::count(got.begin(), got.end(), collection)) >= n) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_for(5, "com.example.feed.like")) << read_file(scratch.path + "/filters.err") << daemon.log();
  const std::string line = "{\"wantedCollections\":[\"com.example.feed.post\"]}\n";
  ASSERT_EQ(::write(input[1], line.data(), line.size()), ssize_t(line.size()));
  EXPECT_TRUE(wait_for(5, "com.example.feed.post")) << read_file(scratch.path + "/filters.err");
  child.signal(SIGINT);
  EXPECT_TRUE(child.wait(10000ms).has_value());
  ::close(input[1]);
  const auto got = collections();
  const auto first_post = std::find(got.begin(), got.end(), "com.example.feed.post");
  EXPECT_GE(first_post - got.begin(), 5);
  EXPECT_TRUE(std::all_of(got.begin(), first_post, [](const auto& c) { return c == "com.example.feed.like"; }));
  EXPECT_TRUE(std::all_of(first_post, got.end(), [](const auto& c) { return c == "com.example.feed.post"; }));

  Finished hello = run({kTail, daemon.url(), "--quiet", "--hello", "--collection", "com.example.feed.post",
                        "--count", "5"},
                       scratch.path, 30000ms);
  EXPECT_FALSE(hello.overran) << hello.err;
  EXPECT_EQ(hello.exit_code, 0) << hello.err;
  EXPECT_EQ(events_of_lines(hello.out), 5u) << hello.out;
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

// A daemon that does not serve its dictionary (the default) is read with the one built
// into the program, and the user is told why.
TEST(TailDictionary, BuiltInOneWhenTheDaemonServesNone) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  TempDir scratch;
  Finished r = run({kTail, daemon.url(), "--compress", "--count", "5"}, scratch.path, 30000ms);
  EXPECT_FALSE(r.overran);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(events_of_lines(r.out), 5u) << r.out;
  EXPECT_NE(r.err.find("the daemon does not serve its dictionary (404 Not Found from http://127.0.0.1:" +
                       std::to_string(daemon.port()) + "/dictionary); using the one built into tarnwheel-tail "
                       "(1612007021)"),
            std::string::npos)
      << r.err;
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
      {"--count", "0"}, {"--count"}, {"--bogus"}, {"https://h:1"}, {"ws://a:1", "ws://b:2"}};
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

// Every option --help names has a row in docs/subscribing.md's table of options (the
// manual page is checked against --help by the package test).
TEST(TailUsage, EveryOptionIsDocumented) {
  TempDir scratch;
  Finished help = run({kTail, "--help"}, scratch.path, 10000ms);
  ASSERT_EQ(help.exit_code, 0);
  const std::string doc = read_file(TARNWHEEL_SOURCE_DIR "/docs/subscribing.md");
  ASSERT_FALSE(doc.empty());
  const std::regex option(R"re(\n {2,6}(?:-[a-zA-Z], )?(--[a-z-]+))re");
  int options = 0;
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it) {
    const std::string name = (*it)[1];
    if (name == "--help" || name == "--version") continue;
    ++options;
    EXPECT_NE(doc.find("\n| `" + name), std::string::npos) << name << " has no row in docs/subscribing.md";
  }
  EXPECT_GE(options, 13) << help.out;
}

TEST(TailResume, DropsExactlyTheRepeatsOfTheLastTimeUs) {
  using tail::ResumePoint;
  // Seen: 5, 7, 7. Resumed from 7, the daemon sends 7, 7 again, then what is new.
  ResumePoint p = ResumePoint::starting_at(5);
  EXPECT_EQ(p.cursor(), 5);
  p.new_connection();
  for (std::int64_t t : {5, 7, 7}) EXPECT_TRUE(p.take(t));
  EXPECT_EQ(p.cursor(), 7);
  EXPECT_EQ(p.text(), "7 2\n");
  p.new_connection();
  const struct {
    std::int64_t t;
    bool kept;
  } stream[] = {{7, false}, {7, false}, {7, true}, {9, true}, {7, true}};
  for (const auto& e : stream) EXPECT_EQ(p.take(e.t), e.kept) << e.t;
  EXPECT_EQ(p.text(), "9 1\n");
  // The events at the cursor were trimmed from the log meanwhile: nothing is dropped.
  p.new_connection();
  EXPECT_TRUE(p.take(10));

  auto read = ResumePoint::parse(" 1700000000000000 3\n");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->cursor(), 1700000000000000);
  EXPECT_EQ(read->text(), "1700000000000000 3\n");
  EXPECT_EQ(ResumePoint::parse("-4")->text(), "-4 1\n");
  for (const char* bad : {"", "x", "12 0", "12 3 4", "12x", "1e6"}) EXPECT_FALSE(ResumePoint::parse(bad).ok()) << bad;
  EXPECT_FALSE(ResumePoint().cursor().has_value());  // no file, no --cursor: live only
}

// A user follows the stream with --resume: two runs one after the other, then one that
// lives through a daemon restart with --reconnect. Together they printed exactly what the
// daemon logged from the first event on, in order: nothing missed, nothing twice.
TEST(TailReplay, ResumeFileFollowsAcrossRunsAndDaemonRestarts) {
  Daemon daemon(100, 500, true);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  TempDir scratch;
  const std::string resume = scratch.path + "/resume";
  auto run_tail = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {kTail, daemon.url(), "--quiet"});
    Finished r = run(std::move(args), scratch.path, 30000ms);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return lines(r.out);
  };
  std::vector<std::string> printed = run_tail({"--resume", resume, "--count", "40"});
  ASSERT_EQ(printed.size(), 40u);
  std::this_thread::sleep_for(300ms);  // events go on meanwhile
  for (const auto& l : run_tail({"--resume", resume, "--count", "40"})) printed.push_back(l);
  ASSERT_EQ(printed.size(), 80u);

  Child follower({kTail, daemon.url(), "--quiet", "--resume", resume, "--reconnect"}, scratch.path + "/f.out",
                 scratch.path + "/f.err");
  auto wait_lines = [&](std::size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         lines(read_file(scratch.path + "/f.out")).size() < n && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(20ms);
    return lines(read_file(scratch.path + "/f.out")).size() >= n;
  };
  ASSERT_TRUE(wait_lines(30));
  ASSERT_TRUE(daemon.restart_server()) << daemon.log();
  const std::size_t before_restart = lines(read_file(scratch.path + "/f.out")).size();
  ASSERT_TRUE(wait_lines(before_restart + 100));
  follower.signal(SIGINT);
  ASSERT_TRUE(follower.wait(10000ms).has_value());
  for (const auto& l : lines(read_file(scratch.path + "/f.out"))) printed.push_back(l);

  auto first = decode_event(printed.front());
  ASSERT_TRUE(first.ok());
  const std::vector<std::string> logged =
      run_tail({"--cursor", std::to_string(first->time_us), "--count", std::to_string(printed.size() + 5)});
  // Events stamped in the same microsecond as the first one may precede it in the log.
  const auto from = std::find(logged.begin(), logged.end(), printed.front());
  ASSERT_NE(from, logged.end());
  ASSERT_GE(static_cast<std::size_t>(logged.end() - from), printed.size());
  EXPECT_TRUE(std::equal(printed.begin(), printed.end(), from))
      << "first difference at line "
      << std::mismatch(printed.begin(), printed.end(), from).first - printed.begin() << " of " << printed.size();
  EXPECT_EQ(read_file(resume), [&] {
    auto last = decode_event(printed.back());
    std::size_t same = 0;
    for (const auto& l : printed) same += decode_event(l)->time_us == last->time_us;
    return std::to_string(last->time_us) + " " + std::to_string(same) + "\n";
  }());
}

// Ctrl-C ends a follower that reconnects at once and quietly, whether it is connected or
// waiting to reconnect: status 0, no "reconnecting" and no error after it.
TEST(TailReconnect, CtrlCSaysNothingMore) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  Daemon full(0);
  ASSERT_TRUE(full.ready()) << full.log();
  TempDir scratch;
  const struct {
    const char* name;
    std::string url;
    std::string wait_for;  // on standard error, before the interrupt
  } cases[] = {
      {"while connected", daemon.url(), "connected to ws://"},
      {"while waiting to reconnect", full.url(), "reconnecting in 0.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err_path = scratch.path + "/r.err";
    Child child({kTail, c.url, "--reconnect"}, scratch.path + "/r.out", err_path);
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         read_file(err_path).find(c.wait_for) == std::string::npos && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(20ms);
    const std::string before = read_file(err_path);
    ASSERT_NE(before.find(c.wait_for), std::string::npos) << before;
    child.signal(SIGINT);
    const auto status = child.wait(10000ms);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string after = read_file(err_path).substr(before.size());
    EXPECT_EQ(after, "") << "said after Ctrl-C";
  }
}

// A resume file that cannot be written is found at the start: status 2 and why, before
// anything is printed (not a run that goes on without keeping its place).
TEST(TailUsage, UnwritableResumeFileEndsAtTheStart) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  TempDir scratch;
  const struct {
    std::string file, reason;
  } cases[] = {
      {scratch.path + "/no/such/dir/resume", "No such file or directory"},
      {scratch.path, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Finished r = run({kTail, daemon.url(), "--resume", c.file, "--count", "5"}, scratch.path, 10000ms);
    EXPECT_FALSE(r.overran);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarnwheel-tail: cannot write " + c.file + ": " + c.reason + "\n");
  }
  // A writable one leaves no stray file behind the check.
  Finished ok = run({kTail, daemon.url(), "--resume", scratch.path + "/resume", "--count", "5", "--quiet"},
                    scratch.path, 30000ms);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_FALSE(read_file(scratch.path + "/resume").empty());
  EXPECT_NE(::access((scratch.path + "/resume.tmp").c_str(), F_OK), 0);
}

// ---------------------------------------------------------------------------------------
// wss:// through a TLS front (a small terminator, as HAProxy is in production).

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Certificates made with the openssl program for one test: a CA, a server certificate it
// signed for localhost and 127.0.0.1, and one it signed for another name only.
struct Certificates {
  TempDir dir;
  bool made = false;
  std::string ca() const { return dir.path + "/ca.pem"; }

  Certificates() {
    const std::string d = dir.path;
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string script =
        "set -e; cd '" + d + "'; "
        "openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=tarnwheel-test-ca; ";
    for (const char* name : {"right", "wrong"}) {
      const std::string san = std::string(name) == "right" ? "DNS:localhost,IP:127.0.0.1" : "DNS:example.test";
      script += "openssl req " + key + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name + "; ";
      script += "printf 'subjectAltName=" + san + "\\n' > " + name + ".ext; ";
      script += "openssl x509 -req -in " + std::string(name) + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " +
                name + ".pem -days 2 -extfile " + name + ".ext; ";
    }
    made = std::system(("(" + script + ") >'" + d + "/openssl.log' 2>&1").c_str()) == 0;
  }
};

// Ends TLS on a loopback port and relays each connection's bytes to the daemon's port.
class TlsFront {
 public:
  TlsFront(unsigned short backend, const std::string& cert, const std::string& key)
      : ctx_(ssl::context::tls_server), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate_chain_file(cert);
    ctx_.use_private_key_file(key, ssl::context::pem);
    asio::co_spawn(ioc_, accept_loop(backend), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsFront() {
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  static constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

  asio::awaitable<void> accept_loop(unsigned short backend) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(ioc_, relay(std::move(socket), backend), asio::detached);
    }
  }

  template <class From, class To>
  static asio::awaitable<void> pump(From& from, To& to) {
    char buf[16384];
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
      if (rec) co_return;
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), use_tuple);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> relay(tcp::socket socket, unsigned short backend) {
    using namespace asio::experimental::awaitable_operators;
    ssl::stream<tcp::socket> front(std::move(socket), ctx_);
    auto [hec] = co_await front.async_handshake(ssl::stream_base::server, use_tuple);
    if (hec) co_return;
    tcp::socket back(ioc_);
    auto [cec] = co_await back.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend), use_tuple);
    if (cec) co_return;
    co_await (pump(front, back) || pump(back, front));
  }

  asio::io_context ioc_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The daemon's certificate is checked by default, against the system's store (which
// SSL_CERT_FILE replaces here with the test's CA) and for the URL's host; a certificate
// the check refuses is a refusal, not retried even with --reconnect; --insecure skips it.
TEST(TailTls, WssChecksTheCertificateUnlessInsecure) {
  Certificates certs;
  if (!certs.made) GTEST_SKIP() << "the openssl program is needed: " << read_file(certs.dir.path + "/openssl.log");
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const TlsFront right(daemon.port(), certs.dir.path + "/right.pem", certs.dir.path + "/right.key");
  const TlsFront wrong(daemon.port(), certs.dir.path + "/wrong.pem", certs.dir.path + "/wrong.key");
  const auto url = [](const std::string& host, const TlsFront& front) {
    return "wss://" + host + ":" + std::to_string(front.port());
  };
  const struct {
    const char* name;
    std::string url;
    bool trust_ca;
    std::vector<std::string> args;
    std::string err;  // "" when it must print its events and end with status 0
  } cases[] = {
      {"trusted, by address", url("127.0.0.1", right), true, {}, ""},
      {"trusted, by name", url("localhost", right), true, {}, ""},
      {"not in the store", url("127.0.0.1", right), false, {"--reconnect"},
       "tarnwheel-tail: TLS handshake with 127.0.0.1:" + std::to_string(right.port()) +
           " failed: certificate not trusted: unable to get local issuer certificate (--insecure skips the check)\n"},
      {"made out to another name", url("127.0.0.1", wrong), true, {},
       "tarnwheel-tail: TLS handshake with 127.0.0.1:" + std::to_string(wrong.port()) +
           " failed: certificate not trusted: IP address mismatch (--insecure skips the check)\n"},
      {"insecure", url("127.0.0.1", wrong), false, {"--insecure"}, ""},
  };
  TempDir scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{kTail, c.url, "--quiet", "--count", "5", "--compress"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env;
    if (c.trust_ca) env.push_back("SSL_CERT_FILE=" + certs.ca());
    Child child(tarnwheel::testing::Launch{.argv = argv,
                                .out_path = scratch.path + "/t.out",
                                .err_path = scratch.path + "/t.err",
                                .cwd = "",
                                .env = env,
                                .program = kTail});
    const Finished r = tarnwheel::testing::finish(child, 30000ms);
    EXPECT_FALSE(r.overran);
    if (c.err.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(events_of_lines(r.out), 5u) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(TailUsage, CursorAndResumeErrors) {
  TempDir scratch;
  const std::string bad_file = scratch.path + "/bad";
  std::ofstream(bad_file) << "not a time\n";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--cursor"}, {"--cursor", "12x"}, {"--cursor", "+1"}, {"--resume"}, {"--resume", bad_file}}) {
    args.insert(args.begin(), kTail);
    EXPECT_EQ(run(args, scratch.path, 10000ms).exit_code, 2) << args[1];
  }
}

}  // namespace
