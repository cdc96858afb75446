// json.hpp -- the JSON value tree carried in a commit's `record`.
//
// Numbers keep the reader's classification: an integer literal that fits u64 is u64, a
// negative one that fits i64 is i64, anything else is a double. Objects hold one entry per
// key in ascending byte order of the keys (a later duplicate replaced the earlier one).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwheel {

struct Value {
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;  // sorted by key, keys unique
  using Storage =
      std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  Storage v;

  Value() : v(nullptr) {}
  template <class T>
    requires std::is_constructible_v<Storage, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Value>)
  Value(T&& x) : v(std::forward<T>(x)) {}

  bool operator==(const Value& other) const { return v == other.v; }
};

}  // namespace tarnwheel
