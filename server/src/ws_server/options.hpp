// options.hpp -- the query options of a /subscribe request and the wanted sets built
// from them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tarnwheel/error.hpp"

namespace tarnwheel {

struct SubscribeOptions {
  std::vector<std::string> wantedCollections;
  std::vector<std::string> wantedDids;
  std::optional<std::int64_t> cursor;
  std::optional<bool> compress;
  std::optional<bool> requireHello;
};

// Hash set of owned strings that can be probed with a string_view without allocating.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using WantedSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Parses the raw query text (after "?", empty when none). On refusal the error's message
// is the reason, e.g. "invalid digit found in string", and `refused_key` (when given) is
// set to the key whose value was refused ("cursor", "compress" or "requireHello").
Result<SubscribeOptions> parse_subscribe_options(std::string_view query, std::string_view* refused_key = nullptr);

// Splits every element at ",", trims Unicode White_Space at both ends, drops empty pieces.
WantedSet build_wanted_set(const std::vector<std::string>& list);

}  // namespace tarnwheel
