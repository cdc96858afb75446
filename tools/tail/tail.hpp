// tail.hpp -- the pieces of tarnwheel-tail that do not touch the network: the daemon's
// URL, the subscribe request target, the checks of a dictionary, the resume point and the
// human-readable event line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary.hpp"
#include "tarnwheel/error.hpp"

namespace tarnwheel::tail {

// Where the daemon listens, taken apart from a ws:// or wss:// URL.
struct ServerUrl {
  bool tls = false;    // wss://: WebSocket over TLS
  std::string host;    // without IPv6 brackets
  std::string port;    // "80" (ws://) or "443" (wss://) when the URL names none
  std::string path;    // "/subscribe" when the URL has no path or only "/"
  std::string query;   // the URL's own query, without "?"; may be empty
  std::string host_header;  // host (bracketed for IPv6) plus ":port" when the URL named one
};

// Reads "ws://host[:port][/path][?query]" or the same with wss://; a text without a
// scheme is read as ws://. Fails for other schemes, an empty host and a bad port.
Result<ServerUrl> parse_server_url(std::string_view text);

// What the subscriber asks for.
struct Wanted {
  std::vector<std::string> collections;
  std::vector<std::string> dids;
  bool compress = false;
  std::optional<std::int64_t> cursor{};  // replay from this time_us (a daemon with an event log)
};

// Every byte other than A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// The request target: the URL's path and query followed by one wantedCollections pair per
// collection, one wantedDids pair per DID, compress=true when asked and the cursor when
// given, values encoded.
std::string subscribe_target(const ServerUrl& url, const Wanted& wanted);

// Largest message accepted, compressed or not (a compressed one is read by the
// dictionary library's Decompressor, which takes no more).
inline constexpr std::size_t MAX_MESSAGE_BYTES = MAX_DECOMPRESSED_BYTES;

// Largest dictionary accepted from a file or from the daemon; zstd's own are about 110 KiB.
inline constexpr std::size_t MAX_DICTIONARY_BYTES = std::size_t{16} << 20;

// The ID a zstd-format dictionary names itself by (the one its frames carry), or 0 when
// `bytes` is not one: zstd then takes them as raw content, which frames do not name.
std::uint32_t dictionary_id(std::string_view bytes) noexcept;

// Why a body the daemon answered /dictionary with cannot be the dictionary it names in
// `announced_id` (its Tarnwheel-Dictionary-Id header, "" when absent), or "" when it can:
// a zstd-format dictionary, within MAX_DICTIONARY_BYTES, whose own ID is the one announced.
std::string served_dictionary_problem(std::string_view bytes, std::string_view announced_id);

// Where a followed stream stands, so that a new connection resumes without a gap and
// without repeats: the largest time_us seen and how many events carried it. A connection
// resumed from that time_us starts again with those events (the daemon replays from the
// first event whose time_us reaches the cursor); they are dropped. Events the translator
// stamped earlier than that, after its clock stepped back, can still come twice.
class ResumePoint {
 public:
  ResumePoint() = default;
  // From a resume file: "<time_us>" or "<time_us> <count>", blanks around allowed.
  static Result<ResumePoint> parse(std::string_view text);
  // A stream not yet followed, to start at `cursor`.
  static ResumePoint starting_at(std::int64_t cursor);

  // The cursor for the next connection; nullopt for live events only.
  std::optional<std::int64_t> cursor() const noexcept { return seen_ ? std::optional(max_) : start_; }
  // Called when a connection (re)starts: its first events at the cursor are repeats.
  void new_connection() noexcept { repeats_ = seen_ ? count_ : 0; }
  // Called for each event of the connection, in order; false for a repeat to drop.
  bool take(std::int64_t time_us) noexcept;
  // The resume file's text, "<time_us> <count>\n"; empty when nothing was seen.
  std::string text() const;

 private:
  std::optional<std::int64_t> start_;
  bool seen_ = false;
  std::int64_t max_ = 0;
  std::uint64_t count_ = 0;    // events seen with time_us == max_
  std::uint64_t repeats_ = 0;  // still to drop on this connection
};

// The top-level time_us of an event's JSON text, or nullopt when it is not an event.
std::optional<std::int64_t> event_time_us(std::string_view json);

// One compact line for a person: UTC time, kind, did and what changed, e.g.
//   12:00:03.125 commit create did:example:alice com.example.feed.post/3bbb "hi there"
// Control characters of the event's texts are shown as spaces so that nothing from the
// network can steer the terminal. A message that is not an event is shown as it came.
std::string pretty_line(std::string_view json);

}  // namespace tarnwheel::tail
