// event.hpp -- the event records shared by the whole daemon, their decoding from the
// translator's JSON and their compact JSON text for subscribers.
//
// Every record owns its data: nothing points back into the buffer it was decoded from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwheel/error.hpp"
#include "tarnwheel/json.hpp"

namespace tarnwheel {

enum class EventKind : std::uint8_t { commit, identity, account };
enum class CommitOperation : std::uint8_t { create, update, delete_ };

// The exact JSON spelling of each enumeration value ("commit", "delete", ...).
std::string_view to_string(EventKind kind) noexcept;
std::string_view to_string(CommitOperation op) noexcept;

struct Commit {
  std::string rev;
  CommitOperation operation{};
  std::string collection;
  std::string rkey;
  std::optional<std::string> cid;
  std::optional<Value> record;  // never holds a null Value: JSON null means absent

  bool operator==(const Commit&) const = default;
};

struct Account {
  std::int64_t seq = 0;
  std::string did;
  std::string time;
  bool active = false;
  std::optional<std::string> status;

  bool operator==(const Account&) const = default;
};

struct Identity {
  std::int64_t seq = 0;
  std::string did;
  std::string time;
  std::optional<std::string> handle;

  bool operator==(const Identity&) const = default;
};

// Fields in declared order; `account` comes before `identity` although EventKind lists
// identity first. Nothing ties `kind` to the payloads: any of them may be absent.
struct Event {
  std::string did;
  std::int64_t time_us = 0;
  EventKind kind{};
  std::optional<Commit> commit;
  std::optional<Account> account;
  std::optional<Identity> identity;

  // Bytes the event holds: the Event object itself (its payloads are inside it) and every
  // heap block it owns, each at the size asked of the allocator: the strings that outgrew
  // their in-object buffer (capacity plus the terminator) and the record's one buffer.
  // The allocator's own bookkeeping per block is not counted. O(1) in the record's size.
  std::size_t memory_bytes() const noexcept;

  bool operator==(const Event&) const = default;
};

// Decodes one frame payload. On failure the error's message is
// "<description> at line L column C": L counts from 1, C is the number of bytes of line L
// before the point where the reader stopped (0 = before the line's first byte). Syntax errors
// stop just past the offending byte; type and value errors just past the offending value;
// missing fields and short positional forms just past the record's closing bracket.
Result<Event> decode_event(std::string_view payload);

// The event as compact JSON text: members in declared order, absent fields left out, the
// record tree written back with its keys in byte order. Cannot fail; the text is valid
// UTF-8 for any event decode_event produced.
std::string encode_event(const Event& event);

}  // namespace tarnwheel
