// entry.cpp -- the event log's key and value layouts.
//
// Value, little-endian, version 1:
//   u8 version | u8 kind | u8 flags (bit 0: collection present) | i64 time_us |
//   u32 did length | u32 collection length | u32 JSON length | u32 zstd length |
//   did | collection | JSON | zstd
// A few dozen bytes beside the JSON buy filtering without a JSON decode per replayed event.
//
// Record: u32 value length | u64 XXH3-64 (seed: the length) of the rest | u64 ordinal | key | value.
// XXH3 (libxxhash) rather than a CRC: a tenth of the CPU per byte of zlib's crc32 without
// hardware help, and a 64-bit sum leaves damage undetected with odds of 2^-64.
#include "replay/entry.hpp"

#include <xxhash.h>

#include <bit>
#include <cstring>

#include "published_event.hpp"
#include "replay/format.hpp"

namespace tarnwheel::replay {
namespace {

constexpr std::uint8_t VERSION = 1;
constexpr std::size_t HEADER_BYTES = 3 + 8 + 4 * 4;

void put_be64(char* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

// One load and a byte swap: a key is read for every entry a replay visits.
std::uint64_t get_be64(const char* in) {
  std::uint64_t v;
  std::memcpy(&v, in, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

using format::append_le;
using format::get_le;

// The sign bit flipped, so that signed values sort bytewise as unsigned big-endian ones.
constexpr std::uint64_t SIGN = std::uint64_t{1} << 63;

}  // namespace

std::string encode_key(std::int64_t run_max, std::uint64_t seq) {
  std::string key(KEY_BYTES, '\0');
  put_be64(key.data(), static_cast<std::uint64_t>(run_max) ^ SIGN);
  put_be64(key.data() + 8, seq);
  return key;
}

std::optional<Key> decode_key(std::string_view bytes) {
  if (bytes.size() != KEY_BYTES) return std::nullopt;
  return Key{static_cast<std::int64_t>(get_be64(bytes.data()) ^ SIGN), get_be64(bytes.data() + 8)};
}

std::string encode_value(const EntryFields& f) {
  const Event& ev = f.event;
  // Stored as the subscribers' collection condition sees it, so a replay filters exactly as
  // live streaming does.
  const std::optional<std::string_view> filtered = filtered_collection(ev);
  const bool has_collection = filtered.has_value();
  const std::string_view collection = filtered.value_or(std::string_view());
  std::string out;
  out.reserve(HEADER_BYTES + ev.did.size() + collection.size() + f.json.size() + f.zstd.size());
  out += static_cast<char>(VERSION);
  out += static_cast<char>(ev.kind);
  out += static_cast<char>(has_collection ? 1 : 0);
  append_le<std::int64_t>(out, ev.time_us);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(ev.did.size()));
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(collection.size()));
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(f.json.size()));
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(f.zstd.size()));
  out += ev.did;
  out += collection;
  out += f.json;
  out += f.zstd;
  return out;
}

Result<EntryView> decode_value(std::string_view b) {
  if (b.size() < HEADER_BYTES) return Error("log entry too short");
  if (static_cast<std::uint8_t>(b[0]) != VERSION)
    return Error("log entry of unknown version " + std::to_string(static_cast<unsigned char>(b[0])));
  const auto kind = static_cast<std::uint8_t>(b[1]);
  if (kind > static_cast<std::uint8_t>(EventKind::account)) return Error("log entry of unknown kind");
  EntryView v;
  v.kind = static_cast<EventKind>(kind);
  v.time_us = get_le<std::int64_t>(b.data() + 3);
  std::uint64_t lengths[4];
  std::uint64_t total = HEADER_BYTES;
  for (int i = 0; i < 4; ++i) {
    lengths[i] = get_le<std::uint32_t>(b.data() + 11 + 4 * i);
    total += lengths[i];
  }
  if (total != b.size()) return Error("log entry lengths do not add up");
  std::size_t at = HEADER_BYTES;
  auto take = [&](std::uint64_t n) {
    std::string_view s = b.substr(at, n);
    at += n;
    return s;
  };
  v.did = take(lengths[0]);
  const std::string_view collection = take(lengths[1]);
  if (b[2] & 1) v.collection = collection;
  v.json = take(lengths[2]);
  v.zstd = take(lengths[3]);
  return v;
}

void append_record(std::string& out, std::uint64_t ordinal, std::string_view key, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + RECORD_HEADER_BYTES);
  append_le<std::uint64_t>(out, ordinal);
  out += key;
  out += value;
  const auto length = static_cast<std::uint32_t>(value.size());
  const std::uint64_t sum =
      XXH3_64bits_withSeed(out.data() + at + RECORD_HEADER_BYTES, 8 + key.size() + value.size(), length);
  format::put_le<std::uint32_t>(out.data() + at, length);
  format::put_le<std::uint64_t>(out.data() + at + 4, sum);
}

std::uint64_t record_size(std::string_view header) {
  return RECORD_MIN_BYTES + get_le<std::uint32_t>(header.data());
}

Result<RecordView> decode_record(std::string_view b) {
  if (b.size() < RECORD_MIN_BYTES || record_size(b) != b.size()) return Error("log record of the wrong size");
  const auto length = get_le<std::uint32_t>(b.data());
  const auto sum = get_le<std::uint64_t>(b.data() + 4);
  const std::string_view body = b.substr(RECORD_HEADER_BYTES);
  if (XXH3_64bits_withSeed(body.data(), body.size(), length) != sum) return Error("log record checksum mismatch");
  return RecordView{get_le<std::uint64_t>(body.data()), *decode_key(body.substr(8, KEY_BYTES)), body.substr(8 + KEY_BYTES)};
}

}  // namespace tarnwheel::replay
