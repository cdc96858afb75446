// flat_writer.hpp -- appending nodes of the flat value layout (tarnwheel/json.hpp) to a
// byte buffer: what the decoder and the Value constructors build trees with.
//
// Internal to tarnwheel_core. Containers are written as a header whose length is patched
// when they close; a tree is built depth first, so the container being closed is always
// the last thing in the buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tarnwheel/json.hpp"

namespace tarnwheel::detail::flat {

// Throws std::length_error: a string or container of 4 GiB or more cannot be held.
[[noreturn]] void too_long();

inline std::uint32_t checked_length(std::size_t n) {
  if (n > UINT32_MAX) [[unlikely]]
    too_long();
  return static_cast<std::uint32_t>(n);
}

inline void put_tag(std::string& b, Tag tag) { b.push_back(static_cast<char>(tag)); }

inline void put_word(std::string& b, Tag tag, std::uint64_t bits) {
  char node[9];
  node[0] = static_cast<char>(tag);
  std::memcpy(node + 1, &bits, 8);
  b.append(node, 9);
}

inline void put_u64(std::string& b, std::uint64_t v) {
  if (v < 128) return b.push_back(static_cast<char>(kSmallU64 | v));
  put_word(b, kU64, v);
}

inline void put_i64(std::string& b, std::int64_t v) {
  if (v <= 0 && v > -64) return b.push_back(static_cast<char>(kSmallNeg | static_cast<unsigned>(-v)));
  put_word(b, kI64, static_cast<std::uint64_t>(v));
}

inline void put_f64(std::string& b, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  put_word(b, kF64, bits);
}

// u32 length, then the bytes: an object's key, or the body of a string node.
inline void put_counted(std::string& b, std::string_view s) {
  const std::uint32_t n = checked_length(s.size());
  char len[4];
  std::memcpy(len, &n, 4);
  b.append(len, 4);
  b.append(s.data(), s.size());
}

inline void put_string(std::string& b, std::string_view s) {
  put_tag(b, kString);
  put_counted(b, s);
}

// Starts an array or object; returns the position of its header for close_*.
inline std::size_t open(std::string& b, Tag tag) {
  const std::size_t at = b.size();
  const char header[kHeader] = {static_cast<char>(tag), 0, 0, 0, 0};
  b.append(header, kHeader);
  return at;
}

inline void close_array(std::string& b, std::size_t at) {
  const std::uint32_t n = checked_length(b.size() - at - kHeader);
  std::memcpy(b.data() + at + 1, &n, 4);
}

// Sorts the members of the object opened at `at` by key in byte order, keeps the last of
// equal keys and drops the rest, bytes included. O(n log n) in the members.
void sort_members(std::string& b, std::size_t at);

// Closes the object opened at `at`. `ordered`: its keys were written strictly ascending,
// so there is nothing to sort or drop.
inline void close_object(std::string& b, std::size_t at, bool ordered) {
  if (!ordered) sort_members(b, at);
  close_array(b, at);
}

}  // namespace tarnwheel::detail::flat
