// stream_entry.hpp -- how one logged event travels in the fleet's Redis stream: its ID made
// from its log key, its fields, the writer's heartbeat, and the epoch that names a log's
// history.
//
// An entry is  XADD <stream> MAXLEN ~ <max_len> <id> v <value> e <epoch>:
// - <id> is the 16-byte log key read as two unsigned numbers, "<hi>-<lo>": the running
//   maximum of time_us with its sign bit flipped, then the sequence. IDs sort as the keys
//   do, so Redis refuses an entry that is not newer than the stream's newest (a duplicate
//   after a reconnect costs nothing) and a reader resumes from the ID of its own newest key.
// - `v` is the log value byte for byte as the writer stored it (replay/entry.hpp).
// - `e` is the writer log's epoch in decimal: a new one whenever the writer starts on an
//   empty log, so that a reader tells a new history (sequences start again) from a gap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "replay/entry.hpp"
#include "tarnwheel/error.hpp"

namespace tarnwheel::fleet {

// "<hi>-<lo>" for `key`. The one key whose ID would be "0-0" (running maximum INT64_MIN,
// sequence 0), which XADD refuses, has none: nullopt.
std::optional<std::string> stream_id(const replay::Key& key);
// The key of a stream ID; nullopt when `id` is not "<u64>-<u64>".
std::optional<replay::Key> key_of_stream_id(std::string_view id);
// The ID XREAD continues after: that of `key`, or "0-0" (the stream's start) without one.
std::string resume_id(const std::optional<replay::Key>& key);

// The writer's heartbeat, SET under "<stream>:writer" at least every third of
// stale_after_ms: its epoch, its log's newest key and its clock. A reader takes a
// heartbeat that changed as news from the writer even when no entry comes.
struct Heartbeat {
  std::uint64_t epoch = 0;
  std::optional<replay::Key> newest;  // the writer log's newest key
  std::int64_t writer_ms = 0;         // the writer's wall clock
  bool operator==(const Heartbeat&) const = default;
};
std::string encode_heartbeat(const Heartbeat& h);
std::optional<Heartbeat> decode_heartbeat(std::string_view text);
std::string heartbeat_key(std::string_view stream);

std::string epoch_text(std::uint64_t epoch);
std::optional<std::uint64_t> parse_epoch(std::string_view text);

// The epoch file in the log directory: the writer's own epoch, or for a reader the epoch of
// its newest entry. nullopt when there is none (or it does not hold an epoch).
std::optional<std::uint64_t> load_epoch(const std::string& log_path);
// Writes it through a temporary file and a rename, so that it is whole or absent.
Result<void> store_epoch(const std::string& log_path, std::uint64_t epoch);
// A fresh random epoch, never 0.
std::uint64_t new_epoch();

}  // namespace tarnwheel::fleet
