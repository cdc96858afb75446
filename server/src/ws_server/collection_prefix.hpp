// collection_prefix.hpp -- finding the wanted collection prefixes a collection name starts
// with, at a cost that follows the name's length, not the number or lengths of the prefixes.
//
// A prefix is a whole number of segments with its final "." ("app.example.feed."), so a
// prefix of a name always ends at one of the name's dots: the pieces of a name worth
// looking up are the ones that end at each of its dots. Each piece is looked up by a hash
// computed as the name is read (FNV-1a, one byte at a time), so all of them together read
// the name once: O(length of the name) per name, plus one lookup per dot, however many
// prefixes are wanted and of however many lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwheel {

// A piece of a name with its prefix_hash, computed along the way.
struct PrefixKey {
  std::string_view text;
  std::size_t hash;
};

inline constexpr std::size_t PREFIX_HASH_SEED = 14695981039346656037ull;  // FNV-1a, 64-bit
inline constexpr std::size_t PREFIX_HASH_PRIME = 1099511628211ull;

constexpr std::size_t prefix_hash_step(std::size_t hash, char c) noexcept {
  return (hash ^ static_cast<unsigned char>(c)) * PREFIX_HASH_PRIME;
}

constexpr std::size_t prefix_hash(std::string_view text) noexcept {
  std::size_t hash = PREFIX_HASH_SEED;
  for (char c : text) hash = prefix_hash_step(hash, c);
  return hash;
}

// Hash and equality of a set or map keyed by prefix (std::string or std::string_view keys),
// which can be probed with a PrefixKey without hashing its text again.
struct PrefixHash {
  using is_transparent = void;
  // Not noexcept on purpose: the standard library then keeps each key's hash in its node
  // (libstdc++ does so for a hash that may throw), and a lookup never hashes a stored key
  // again to find where its bucket ends, which for long prefixes would cost more than the
  // lookup saves.
  std::size_t operator()(std::string_view text) const { return prefix_hash(text); }
  std::size_t operator()(const PrefixKey& key) const noexcept { return key.hash; }
};
struct PrefixEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(const PrefixKey& a, std::string_view b) const noexcept { return a.text == b; }
  bool operator()(std::string_view a, const PrefixKey& b) const noexcept { return a == b.text; }
};

// Calls `piece(PrefixKey)` for each piece of `name` that ends at a "." (the dot
// included), shortest first, until it returns true. Reads no further than `longest` bytes
// (the longest prefix wanted: no longer piece can be one). Returns whether a call
// returned true.
template <class Piece>
bool for_each_dotted_piece(std::string_view name, std::size_t longest, Piece&& piece) {
  if (name.size() > longest) name = name.substr(0, longest);
  std::size_t hash = PREFIX_HASH_SEED;
  for (std::size_t i = 0; i < name.size(); ++i) {
    hash = prefix_hash_step(hash, name[i]);
    if (name[i] == '.' && piece(PrefixKey{name.substr(0, i + 1), hash})) return true;
  }
  return false;
}

}  // namespace tarnwheel
