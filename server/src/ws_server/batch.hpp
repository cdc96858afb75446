// batch.hpp -- WebSocket messages framed back to back for one write, and the accounting
// of a write that got only part of them out.
//
// Why batches: one system call per message is the throughput ceiling on these hosts, so
// a session frames every event it has ready into one buffer and writes it at once (one
// contiguous copy into the kernel is cheaper than a gather of many small pieces). A
// batch may hold the writes of several sessions, each in a region of its own, so that a
// dispatcher can hand all of them to the kernel together.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ws_server/wire.hpp"

namespace tarnwheel {

// The bound on one write of one session. It keeps the bytes a slow subscriber leaves
// behind small (see Unwritten) and keeps the metrics and the send bound current: a write
// is counted once all of it is out.
inline constexpr std::size_t MAX_BATCH_MESSAGES = 128;
inline constexpr std::size_t MAX_BATCH_BYTES = 64 * 1024;

// Where a message ends: its frame's end in the write's bytes, and the payload bytes of
// the write through it.
struct MessageEnd {
  std::size_t framed;
  std::size_t payload;
};

// Messages counted as sent: how many, and their payload bytes (what the metrics count).
struct Delivered {
  std::size_t count = 0;
  std::size_t payload_bytes = 0;
};

// The messages, among those ending at `ends` (counted from the write's start), whose
// frames end within the write's first `written` bytes.
Delivered whole_messages(std::span<const MessageEnd> ends, std::size_t written) noexcept;
// Whether the write's first `written` bytes end between two of its messages.
bool at_message_boundary(std::span<const MessageEnd> ends, std::size_t written) noexcept;

// One write of one session in a batch: bytes [begin, end), messages [first, last).
struct Region {
  std::size_t begin = 0, end = 0;
  std::size_t first = 0, last = 0;

  std::size_t size() const noexcept { return end - begin; }
  std::size_t messages() const noexcept { return last - first; }
};

class Batch {
 public:
  // A batch keeps up to `keep` bytes of room between writes, so that writes of ordinary
  // size reuse one buffer for the life of the thread: growing a buffer from empty on
  // every write costs a fresh allocation per doubling, and blocks of this size are mapped
  // and unmapped by the allocator each time.
  explicit Batch(std::size_t keep = DEFAULT_KEEP) noexcept : keep_(keep) {}
  static constexpr std::size_t DEFAULT_KEEP = 4 * MAX_BATCH_BYTES;

  const std::string& bytes() const noexcept { return bytes_; }
  std::string_view bytes(const Region& r) const noexcept { return std::string_view(bytes_).substr(r.begin, r.size()); }
  bool empty() const noexcept { return ends_.empty(); }

  // Starts a write at the batch's current end.
  Region open() const noexcept { return {bytes_.size(), bytes_.size(), ends_.size(), ends_.size()}; }
  // Whether `region` has reached the bound of one write.
  static bool full(const Region& region) noexcept {
    return region.messages() >= MAX_BATCH_MESSAGES || region.size() >= MAX_BATCH_BYTES;
  }
  // Appends one final, unmasked frame carrying `body` to `region`, the last one opened.
  void add(Region& region, ws::Opcode op, std::string_view body);
  // Every message of `region`.
  Delivered all(const Region& region) const noexcept;
  // The ends of `region`'s messages counted from its start (for a write not all out).
  std::vector<MessageEnd> ends(const Region& region) const;
  // Empties the batch, keeping its room up to `keep` (a batch grown beyond it by an
  // outsized message gives all of it back). The first clear reserves `keep`, so that
  // writes within it never grow the buffer.
  void clear() noexcept;

 private:
  std::size_t keep_;
  std::string bytes_;
  std::vector<MessageEnd> ends_;
};

// The rest of a write that the socket did not take at once, kept with where each of the
// write's messages ends: a write that stops anywhere then counts exactly the messages
// that got out whole. Exists only while such a rest is waiting.
struct Unwritten {
  Unwritten(const Batch& batch, const Region& region, std::size_t written)
      : bytes(batch.bytes(region).substr(written)), offset(written), ends(batch.ends(region)) {}

  std::string bytes;              // the write's bytes from `offset` on
  std::size_t offset;             // what the socket took before
  std::vector<MessageEnd> ends;   // every message of the write
};

}  // namespace tarnwheel
