// batch.cpp -- framing messages into a batch, and counting what a write got out.
#include "ws_server/batch.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

namespace tarnwheel {

// Counts the messages whose frames end at or before `written`. `ends` must be sorted by `framed`,
// which add() keeps because each end is the buffer's size after an append. For example, with
// framed ends {10, 25, 40} and written 30, upper_bound stops at 40, so k is 2.
Delivered whole_messages(std::span<const MessageEnd> ends, std::size_t written) noexcept {
  const auto k = static_cast<std::size_t>(
      std::upper_bound(ends.begin(), ends.end(), written,
                       [](std::size_t w, const MessageEnd& e) { return w < e.framed; }) -
      ends.begin());
  // `payload` is a running total, so the k-th message's value is already the payload of all k
  // messages; no messages means 0.
  return {k, k == 0 ? 0 : ends[k - 1].payload};
}

bool at_message_boundary(std::span<const MessageEnd> ends, std::size_t written) noexcept {
  const Delivered whole = whole_messages(ends, written);
  // With the ends above, written 25 or 0 is at a boundary, but 30 is not.
  return written == (whole.count == 0 ? 0 : ends[whole.count - 1].framed);
}

void Batch::add(Region& region, ws::Opcode op, std::string_view body) {
  std::uint8_t header[ws::MAX_FRAME_HEADER];
  const std::size_t header_len = ws::write_frame_header(op, body.size(), header);
  bytes_.append(reinterpret_cast<const char*>(header), header_len);
  bytes_.append(body);
  // Payload totals run over the whole batch, not one region; all() and ends() subtract the total
  // before a region.
  const std::size_t payload = ends_.empty() ? 0 : ends_.back().payload;
  ends_.push_back({bytes_.size(), payload + body.size()});
  // Only the region opened last may be extended, or two regions would overlap.
  region.end = bytes_.size();
  region.last = ends_.size();
}

Delivered Batch::all(const Region& r) const noexcept {
  if (r.messages() == 0) return {};
  // For example, if the region starts at message 3 and message 2's running total is 500, then 500
  // is the payload of earlier regions.
  const std::size_t before = r.first == 0 ? 0 : ends_[r.first - 1].payload;
  return {r.messages(), ends_[r.last - 1].payload - before};
}

std::vector<MessageEnd> Batch::ends(const Region& r) const {
  const std::size_t before = r.first == 0 ? 0 : ends_[r.first - 1].payload;
  std::vector<MessageEnd> out;
  out.reserve(r.messages());
  for (std::size_t i = r.first; i < r.last; ++i) out.push_back({ends_[i].framed - r.begin, ends_[i].payload - before});
  return out;
}

void Batch::clear() noexcept {
  // A buffer grown past `keep` is swapped for an empty one, so its memory is freed rather than
  // kept at the outsized capacity.
  if (bytes_.capacity() > keep_) {
    std::string().swap(bytes_);
    std::vector<MessageEnd>().swap(ends_);
  }
  bytes_.clear();
  ends_.clear();
  if (bytes_.capacity() < keep_) {
    // Out of memory here only leaves the batch to grow as it goes.
    try {
      bytes_.reserve(keep_);
    } catch (const std::bad_alloc&) {
    }
  }
}

}  // namespace tarnwheel
