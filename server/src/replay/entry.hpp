// entry.hpp -- one event as the event log stores it: the key that orders the log and makes
// a cursor one seek, and the value that a replay filters and sends without decoding JSON.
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

}  // namespace tarnwheel::replay
