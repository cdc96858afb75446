// run.hpp -- what one run of tarnwheel-tail shares across its connections: the options,
// the daemon's address and TLS settings, the counts for the summary, where the followed
// stream stands, the dictionary and the filter; and how a connection ends.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cli.hpp"
#include "tail.hpp"

namespace tarnwheel::tail {

// Counts for the rate summary; one instance for the life of the program.
struct Stats {
  std::uint64_t events = 0;       // printed, in all
  std::uint64_t wire_bytes = 0;   // message bodies as received
  std::uint64_t json_bytes = 0;   // after decompression
  std::uint64_t undecodable = 0;  // binary messages that would not decompress
  bool dirty = false;             // standard output has unflushed lines
};

// How one connection ended.
enum class Outcome {
  count_reached,  // done: exit 0
  output_closed,  // standard output went away (e.g. `| head`): exit 0
  closed,         // the daemon closed the connection or it broke
  unreachable,    // could not resolve, connect or complete the handshake
  refused_busy,   // 5xx refusal, e.g. at subscriber capacity: worth retrying
  refused,        // any other refusal: retrying would get the same answer
  fetched,        // (the dictionary's connection) settled which dictionary to use
};

// Whether --reconnect tries again after a connection that ended so.
inline bool retryable(Outcome o) {
  return o == Outcome::closed || o == Outcome::unreachable || o == Outcome::refused_busy;
}

// Where the followed stream stands; saved in the resume file when there is one.
struct Follow {
  bool active = false;  // --cursor or --resume: track time_us and drop repeats
  ResumePoint point;
  std::string saved;    // the resume file's text as last written
  bool unsaved = false;  // saving failed and was reported
};

// The dictionary compressed messages are decompressed with, and where it came from.
struct Dictionary {
  enum class From { none, file, daemon, built_in };
  From from = From::none;
  std::string bytes;  // empty for the built-in one, which the Decompressor has itself
  std::uint32_t id = 0;
};

// The filter this program asks for now, and how a connection learns that it changed: the
// lines read from standard input (--filters) replace it one after the other.
struct FilterFeed {
  std::string current;          // the filter message to send
  std::uint64_t version = 0;    // bumped by every line
  bool replaced = false;        // a line has replaced the command line's filter
  boost::asio::steady_timer* wake = nullptr;  // the connection's writer, while one waits
};

// The whole run's state, handed to each of its coroutines. Everything runs on one thread.
struct Run {
  const Options& options;
  const ServerUrl& url;
  boost::asio::ssl::context* tls;  // for wss://; null for ws://
  Stats& stats;
  Follow& follow;
  Dictionary& dictionary;
  FilterFeed& feed;
};

}  // namespace tarnwheel::tail
