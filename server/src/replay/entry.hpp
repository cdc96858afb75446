// entry.hpp -- one event as the event log stores it: the key that orders the log and makes
// a cursor one seek, the value that a replay filters and sends without decoding JSON, and
// the record that carries both in a segment file behind a checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwheel/error.hpp"
#include "tarnwheel/event.hpp"

namespace tarnwheel::replay {

inline constexpr std::size_t KEY_BYTES = 16;

// The key of the entry with sequence `seq` whose running maximum of time_us (over every
// entry appended before it and itself) is `run_max`. Keys sort bytewise in log order: the
// running maximum never decreases and the sequence always increases, so the pair orders
// entries as they were appended, and the first entry whose own time_us is at least T is
// the first whose key is at least encode_key(T, 0).
std::string encode_key(std::int64_t run_max, std::uint64_t seq);

struct Key {
  std::int64_t run_max = 0;
  std::uint64_t seq = 0;
  // In log order, as the encoded keys sort.
  auto operator<=>(const Key&) const = default;
};
// nullopt when `bytes` is not KEY_BYTES long.
std::optional<Key> decode_key(std::string_view bytes);

// What the value is made of. `json` is the event's outgoing JSON text; `zstd` its frame
// (empty when not stored).
struct EntryFields {
  const Event& event;
  std::string_view json;
  std::string_view zstd;
};

std::string encode_value(const EntryFields& fields);

// A stored value read back; the views point into the value's bytes. `collection` is set
// exactly when the event is a commit that carries a commit payload (what the collection
// filter looks at).
struct EntryView {
  std::int64_t time_us = 0;
  EventKind kind{};
  std::string_view did;
  std::optional<std::string_view> collection;
  std::string_view json;
  std::string_view zstd;
};

// Fails with a description when the bytes are not a value of this format.
Result<EntryView> decode_value(std::string_view bytes);

// A record: u32 value length | u64 checksum | u64 ordinal | key | value. The ordinal numbers
// the log's entries one by one from its first, so that damage, however long, costs exactly
// the entries it hides and says how many they were. The checksum is XXH3-64 of the
// ordinal, key and value, seeded with the length, so that a change to any of them fails it.
inline constexpr std::size_t RECORD_HEADER_BYTES = 4 + 8;
inline constexpr std::size_t RECORD_MIN_BYTES = RECORD_HEADER_BYTES + 8 + KEY_BYTES;

// Appends the record of entry number `ordinal` with `key` (KEY_BYTES) and `value` to `out`.
void append_record(std::string& out, std::uint64_t ordinal, std::string_view key, std::string_view value);

// The size of the record that `header` (at least RECORD_HEADER_BYTES) begins, as its length
// field says: not yet checked, so the caller bounds it by what the file holds.
std::uint64_t record_size(std::string_view header);

struct RecordView {
  std::uint64_t ordinal = 0;
  Key key;
  std::string_view value;
};
// `bytes` is one whole record (record_size of its header long). Fails when the checksum
// does not match.
Result<RecordView> decode_record(std::string_view bytes);

}  // namespace tarnwheel::replay
