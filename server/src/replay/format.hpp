// format.hpp -- the event log's bytes on disk, in one place: every layout drawn beside its
// constants, and the little-endian helpers that read and write them.
//
// A log directory holds:
//   NNNNNNNNNNNNNNNNNNNN.seg  a segment, named by the sequence of its first entry: a header,
//                             then entry records in log order
//   NNNNNNNNNNNNNNNNNNNN.idx  a sealed segment's summary
//   synced                    how far the newest segment was synced
//   damaged/<time>/           what a start set aside (never read again, never deleted)
// Every number is little-endian (the build targets little-endian machines only); keys are
// big-endian so that they sort bytewise (entry.hpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replay/entry.hpp"
#include "tarnwheel/error.hpp"

namespace tarnwheel::replay::format {

template <class T>
void put_le(char* out, T v) {
  std::memcpy(out, &v, sizeof(T));
}
template <class T>
void append_le(std::string& out, T v) {
  char b[sizeof(T)];
  put_le(b, v);
  out.append(b, sizeof(T));
}
template <class T>
T get_le(const char* in) {
  T v;
  std::memcpy(&v, in, sizeof(T));
  return v;
}

inline constexpr std::uint32_t VERSION = 1;
inline constexpr std::uint64_t NO_SEGMENT = ~std::uint64_t{0};  // "no segment before this one"

// Segment header, the first SEGMENT_HEADER_BYTES of every .seg file:
//   +--------+---------+-----+--------------------+-----------------------+
//   | 0      | 8       | 12  | 16                 | 24                    |
//   | magic  | version | 0   | previous segment's | XXH3-64 of bytes 0-23 |
//   | 8 B    | u32     | u32 | id (u64, NO_SEGMENT|                       |
//   |        |         |     | for the first)     |                       |
//   +--------+---------+-----+--------------------+-----------------------+
inline constexpr char SEGMENT_MAGIC[8] = {'t', 'w', 'l', 'o', 'g', 's', 'e', 'g'};
inline constexpr std::size_t SEGMENT_HEADER_BYTES = 32;
inline constexpr std::size_t HEADER_VERSION_AT = 8;
inline constexpr std::size_t HEADER_PREV_AT = 16;
inline constexpr std::size_t HEADER_SUM_AT = 24;

// Entry record, repeated after the header (entry.hpp writes and checks it):
//   +--------------+--------------------------+---------+--------+--------------+
//   | 0            | 4                        | 12      | 20     | 36           |
//   | value length | XXH3-64 of bytes 12.. end| ordinal | key    | value        |
//   | u32          | seeded with the length   | u64     | 16 B   | length bytes |
//   +--------------+--------------------------+---------+--------+--------------+
// RECORD_HEADER_BYTES and RECORD_MIN_BYTES (entry.hpp) are 12 and 36.

// Summary, the .idx file of a sealed segment, written once the segment is synced:
//   +-------+---------+--------+--------+---------+---------------+----------+-----------+--------+
//   | 0     | 8       | 12     | 16     | 24      | 32            | 40       | 56        | end-8  |
//   | magic | version | points | length | entries | first ordinal | last key | points    | XXH3-64|
//   | 8 B   | u32     | u32 n  | u64    | u64     | u64           | 16 B     | n x 32 B  | of all |
//   |       |         |        |        |         |               |          |           | before |
//   +-------+---------+--------+--------+---------+---------------+----------+-----------+--------+
// Index point, SUMMARY_POINT_BYTES each:
//   +--------+-------+--------+
//   | 0      | 8     | 16     |
//   | offset | index | key    |
//   | u64    | u64   | 16 B   |
//   +--------+-------+--------+
inline constexpr char SUMMARY_MAGIC[8] = {'t', 'w', 'l', 'o', 'g', 'i', 'd', 'x'};
inline constexpr std::size_t SUMMARY_VERSION_AT = 8;
inline constexpr std::size_t SUMMARY_POINTS_AT = 12;
inline constexpr std::size_t SUMMARY_LENGTH_AT = 16;
inline constexpr std::size_t SUMMARY_ENTRIES_AT = 24;
inline constexpr std::size_t SUMMARY_FIRST_ORDINAL_AT = 32;
inline constexpr std::size_t SUMMARY_LAST_KEY_AT = 40;
inline constexpr std::size_t SUMMARY_FIXED_BYTES = SUMMARY_LAST_KEY_AT + KEY_BYTES;  // where the points begin
inline constexpr std::size_t SUMMARY_POINT_BYTES = 8 + 8 + KEY_BYTES;
inline constexpr std::size_t SUMMARY_SUM_BYTES = 8;

// `synced`, rewritten in place by every sync:
//   +-------+------------------+---------------------+-----------------------+
//   | 0     | 8                | 16                  | 24                    |
//   | magic | newest segment's | its length synced   | XXH3-64 of bytes 0-23 |
//   | 8 B   | id (u64)         | (u64)               |                       |
//   +-------+------------------+---------------------+-----------------------+
inline constexpr char SYNCED_MAGIC[8] = {'t', 'w', 'l', 'o', 'g', 's', 'y', 'n'};
inline constexpr std::size_t SYNCED_BYTES = 32;
inline constexpr std::size_t SYNCED_ID_AT = 8;
inline constexpr std::size_t SYNCED_LENGTH_AT = 16;
inline constexpr std::size_t SYNCED_SUM_AT = 24;

// "00000000000000000042.seg" for (42, "seg").
std::string segment_name(std::uint64_t id, const char* ext);
// The id of a segment file's name, when it is one.
std::optional<std::uint64_t> segment_id(std::string_view name);

std::string encode_header(std::uint64_t prev);
// The previous segment's id (NO_SEGMENT for a log's first), or why `h` is no header of ours.
Result<std::uint64_t> decode_header(std::string_view h);

// Where an entry begins, and which one it is within its segment.
struct Point {
  std::uint64_t offset = 0;
  std::uint64_t index = 0;
  Key key;
};

// What a segment's summary and a scan of it both yield.
struct Summary {
  std::uint64_t length = SEGMENT_HEADER_BYTES;  // whole records end here
  std::uint64_t entries = 0;
  std::uint64_t first_ordinal = 0;
  Key last;                   // when entries > 0
  std::vector<Point> points;  // the first entry, then one at least every INDEX_STRIDE
};

std::string encode_summary(const Summary& s);
// nullopt when `b` is not a whole, consistent summary of a segment with entries.
std::optional<Summary> decode_summary(std::string_view b);

struct SyncedPoint {
  std::uint64_t id = 0;
  std::uint64_t length = 0;
};
std::string encode_synced(const SyncedPoint& p);
// nullopt when `b` is not a whole `synced` record.
std::optional<SyncedPoint> decode_synced(std::string_view b);

}  // namespace tarnwheel::replay::format
