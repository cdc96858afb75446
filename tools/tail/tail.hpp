// tail.hpp -- the pieces of tarnwheel-tail that do not touch the network: the daemon's
// URL, the subscribe request target, decompression with the built-in dictionary and the
// human-readable event line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwheel/error.hpp"

namespace tarnwheel::tail {

// Where the daemon listens, taken apart from a ws:// URL.
struct ServerUrl {
  std::string host;    // without IPv6 brackets
  std::string port;    // "80" when the URL names none
  std::string path;    // "/subscribe" when the URL has no path or only "/"
  std::string query;   // the URL's own query, without "?"; may be empty
  std::string host_header;  // host (bracketed for IPv6) plus ":port" when the URL named one
};

// Reads "ws://host[:port][/path][?query]"; a text without a scheme is read as ws://.
// Fails for other schemes (wss:// included), an empty host and a bad port.
Result<ServerUrl> parse_server_url(std::string_view text);

// What the subscriber asks for.
struct Wanted {
  std::vector<std::string> collections;
  std::vector<std::string> dids;
  bool compress = false;
};

// Every byte other than A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// The request target: the URL's path and query followed by one wantedCollections pair per
// collection, one wantedDids pair per DID and compress=true when asked, values encoded.
std::string subscribe_target(const ServerUrl& url, const Wanted& wanted);

// Largest decompressed message accepted; a frame that would grow beyond it is refused
// instead of being allowed to eat the machine's memory.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{64} << 20;

// One-shot decompression of independent zstd frames with the dictionary built into the
// program, prepared once. Not thread-safe: one per connection.
class Decompressor {
 public:
  Decompressor();
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Whether the dictionary could be prepared; decompress fails otherwise.
  bool ready() const noexcept;
  // The decompressed bytes of `frame`, or zstd's description of what is wrong with it.
  Result<std::string> decompress(std::string_view frame);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// One compact line for a person: UTC time, kind, did and what changed, e.g.
//   12:00:03.125 commit create did:example:alice com.example.feed.post/3bbb "hi there"
// Control characters of the event's texts are shown as spaces so that nothing from the
// network can steer the terminal. A message that is not an event is shown as it came.
std::string pretty_line(std::string_view json);

}  // namespace tarnwheel::tail
