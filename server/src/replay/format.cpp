// format.cpp -- encoding and checking the event log's segment header, summary and `synced`
// record (their layouts are drawn in format.hpp).
#include "replay/format.hpp"

#include <xxhash.h>

#include <cstdio>

namespace tarnwheel::replay::format {

// Padding the id to 20 digits, enough for any u64, makes names with the same extension sort
// bytewise in id order. The 32-byte buffer leaves room for an extension of at most 10 characters;
// snprintf cuts a longer one short.
std::string segment_name(std::uint64_t id, const char* ext) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%020llu.%s", static_cast<unsigned long long>(id), ext);
  return buf;
}

// Only exactly 20 digits plus ".seg" (24 characters) pass, so .idx files and `synced` give
// nullopt. Twenty digits can exceed the u64 maximum (18446744073709551615), so the overflow checks
// refuse such a name instead of letting it wrap.
std::optional<std::uint64_t> segment_id(std::string_view name) {
  if (name.size() != 24 || name.substr(20) != ".seg") return std::nullopt;
  std::uint64_t id = 0;
  for (char c : name.substr(0, 20)) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(id, 10, &id) || __builtin_add_overflow(id, static_cast<std::uint64_t>(c - '0'), &id))
      return std::nullopt;
  }
  return id;
}

// Bytes 12-15 stay zero from the fill. The checksum is written last so that it covers the magic,
// the version and `prev`.
std::string encode_header(std::uint64_t prev) {
  std::string h(SEGMENT_HEADER_BYTES, '\0');
  std::memcpy(h.data(), SEGMENT_MAGIC, sizeof SEGMENT_MAGIC);
  put_le<std::uint32_t>(h.data() + HEADER_VERSION_AT, VERSION);
  put_le<std::uint64_t>(h.data() + HEADER_PREV_AT, prev);
  put_le<std::uint64_t>(h.data() + HEADER_SUM_AT, XXH3_64bits(h.data(), HEADER_SUM_AT));
  return h;
}

// The length is checked first so that every later read stays inside `h`. The magic is checked
// before the checksum so that a foreign file is named as one, and the checksum before the version
// so that a damaged version field reads as damage, not as another format version.
Result<std::uint64_t> decode_header(std::string_view h) {
  if (h.size() < SEGMENT_HEADER_BYTES)
    return Error("it is cut short inside its header (" + std::to_string(h.size()) + " bytes)");
  if (std::memcmp(h.data(), SEGMENT_MAGIC, sizeof SEGMENT_MAGIC) != 0) return Error("it is not a segment of an event log");
  if (get_le<std::uint64_t>(h.data() + HEADER_SUM_AT) != XXH3_64bits(h.data(), HEADER_SUM_AT))
    return Error("its header is damaged");
  if (const auto v = get_le<std::uint32_t>(h.data() + HEADER_VERSION_AT); v != VERSION)
    return Error("it is of format version " + std::to_string(v) + ", not " + std::to_string(VERSION));
  return get_le<std::uint64_t>(h.data() + HEADER_PREV_AT);
}

// The result is SUMMARY_FIXED_BYTES (56) plus 32 bytes per point plus the 8-byte checksum over
// everything before it; three points give 160 bytes.
std::string encode_summary(const Summary& s) {
  std::string out(SUMMARY_FIXED_BYTES, '\0');
  std::memcpy(out.data(), SUMMARY_MAGIC, sizeof SUMMARY_MAGIC);
  put_le<std::uint32_t>(out.data() + SUMMARY_VERSION_AT, VERSION);
  put_le<std::uint32_t>(out.data() + SUMMARY_POINTS_AT, static_cast<std::uint32_t>(s.points.size()));
  put_le<std::uint64_t>(out.data() + SUMMARY_LENGTH_AT, s.length);
  put_le<std::uint64_t>(out.data() + SUMMARY_ENTRIES_AT, s.entries);
  put_le<std::uint64_t>(out.data() + SUMMARY_FIRST_ORDINAL_AT, s.first_ordinal);
  out.replace(SUMMARY_LAST_KEY_AT, KEY_BYTES, encode_key(s.last.run_max, s.last.seq));
  out.reserve(out.size() + s.points.size() * SUMMARY_POINT_BYTES + SUMMARY_SUM_BYTES);
  for (const Point& p : s.points) {
    append_le<std::uint64_t>(out, p.offset);
    append_le<std::uint64_t>(out, p.index);
    out += encode_key(p.key.run_max, p.key.seq);
  }
  append_le<std::uint64_t>(out, XXH3_64bits(out.data(), out.size()));
  return out;
}

// After the magic, the checksum and the version, the body must be exactly 56 + 32n bytes, so a
// point too many or too few is refused. With n = 3 the body must be 152 bytes. Widening `n` to u64
// keeps the product from wrapping in 32 bits.
std::optional<Summary> decode_summary(std::string_view b) {
  if (b.size() < SUMMARY_FIXED_BYTES + SUMMARY_SUM_BYTES || std::memcmp(b.data(), SUMMARY_MAGIC, 8) != 0)
    return std::nullopt;
  const std::size_t body = b.size() - SUMMARY_SUM_BYTES;
  if (get_le<std::uint64_t>(b.data() + body) != XXH3_64bits(b.data(), body)) return std::nullopt;
  if (get_le<std::uint32_t>(b.data() + SUMMARY_VERSION_AT) != VERSION) return std::nullopt;
  const std::uint32_t n = get_le<std::uint32_t>(b.data() + SUMMARY_POINTS_AT);
  if (body != SUMMARY_FIXED_BYTES + std::uint64_t{n} * SUMMARY_POINT_BYTES) return std::nullopt;
  Summary s;
  s.length = get_le<std::uint64_t>(b.data() + SUMMARY_LENGTH_AT);
  s.entries = get_le<std::uint64_t>(b.data() + SUMMARY_ENTRIES_AT);
  s.first_ordinal = get_le<std::uint64_t>(b.data() + SUMMARY_FIRST_ORDINAL_AT);
  s.last = *decode_key(b.substr(SUMMARY_LAST_KEY_AT, KEY_BYTES));
  s.points.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const char* p = b.data() + SUMMARY_FIXED_BYTES + std::size_t{i} * SUMMARY_POINT_BYTES;
    s.points.push_back({get_le<std::uint64_t>(p), get_le<std::uint64_t>(p + 8), *decode_key({p + 16, KEY_BYTES})});
  }
  // The points must lie inside the segment, in order, and name entries that exist.
  if (s.entries == 0 || s.points.empty()) return std::nullopt;
  // The first point must sit right after the header with index 0. Each later point must rise in
  // offset, index and key. Every point must leave room for a minimal 36-byte record before
  // `length`, e.g. with length 100 an offset of 64 passes but 65 fails. Its index must be below
  // `entries`, and its key not above `last`.
  for (std::size_t i = 0; i < s.points.size(); ++i) {
    const Point& p = s.points[i];
    const bool first_ok = i > 0 || (p.offset == SEGMENT_HEADER_BYTES && p.index == 0);
    const bool after_ok = i == 0 || (p.offset > s.points[i - 1].offset && p.index > s.points[i - 1].index &&
                                     s.points[i - 1].key < p.key);
    if (!first_ok || !after_ok || p.offset + RECORD_MIN_BYTES > s.length || p.index >= s.entries || s.last < p.key)
      return std::nullopt;
  }
  return s;
}

std::string encode_synced(const SyncedPoint& p) {
  std::string b(SYNCED_BYTES, '\0');
  std::memcpy(b.data(), SYNCED_MAGIC, sizeof SYNCED_MAGIC);
  put_le<std::uint64_t>(b.data() + SYNCED_ID_AT, p.id);
  put_le<std::uint64_t>(b.data() + SYNCED_LENGTH_AT, p.length);
  put_le<std::uint64_t>(b.data() + SYNCED_SUM_AT, XXH3_64bits(b.data(), SYNCED_SUM_AT));
  return b;
}

// The size must be exactly 32 bytes, so a record that is cut short or has trailing bytes is
// refused along with one whose checksum does not match.
std::optional<SyncedPoint> decode_synced(std::string_view b) {
  if (b.size() != SYNCED_BYTES || std::memcmp(b.data(), SYNCED_MAGIC, sizeof SYNCED_MAGIC) != 0 ||
      get_le<std::uint64_t>(b.data() + SYNCED_SUM_AT) != XXH3_64bits(b.data(), SYNCED_SUM_AT))
    return std::nullopt;
  return SyncedPoint{get_le<std::uint64_t>(b.data() + SYNCED_ID_AT), get_le<std::uint64_t>(b.data() + SYNCED_LENGTH_AT)};
}

}  // namespace tarnwheel::replay::format
