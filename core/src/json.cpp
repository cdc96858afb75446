// json.cpp -- building flat JSON value trees: the Value constructors and the member sort
// that puts an object in canonical order.
#include "tarnwheel/json.hpp"

#include <algorithm>
#include <stdexcept>

#include "flat_writer.hpp"

namespace tarnwheel {

namespace detail::flat {

void too_long() { throw std::length_error("JSON value of 4 GiB or more"); }

// The member list is counted before it is filled and holds 32-bit offsets, so sorting an
// object of many short members (420k duplicate keys in a 4 MiB frame) takes a sixth of
// the memory a list of views took, and never a grown copy of it.
void sort_members(std::string& b, std::size_t at) {
  struct Span {
    std::uint32_t key;   // of the key's bytes, from `first`
    std::uint32_t key_size;
    std::uint32_t begin;  // of the member (its key length), from `first`
    std::uint32_t size;
  };
  const std::size_t first = at + kHeader;
  checked_length(b.size() - first);  // every offset below fits in 32 bits
  const char* base = b.data();
  auto each_member = [&](auto&& visit) {
    for (std::size_t p = first; p < b.size();) {
      const std::uint32_t n = load_u32(base + p);
      const std::size_t value = p + 4 + n;
      const std::size_t end = value + node_size(base + value);
      visit(p, n, end);
      p = end;
    }
  };
  std::size_t count = 0;
  each_member([&](std::size_t, std::uint32_t, std::size_t) { ++count; });
  std::vector<Span> members;
  members.reserve(count);
  each_member([&](std::size_t p, std::uint32_t n, std::size_t end) {
    members.push_back({static_cast<std::uint32_t>(p + 4 - first), n, static_cast<std::uint32_t>(p - first),
                       static_cast<std::uint32_t>(end - p)});
  });
  const char* keys = base + first;
  auto key_of = [keys](const Span& m) { return std::string_view(keys + m.key, m.key_size); };
  // Of equal keys, stable order keeps the last written last: it is the one kept.
  std::stable_sort(members.begin(), members.end(),
                   [&](const Span& x, const Span& y) { return key_of(x) < key_of(y); });
  std::string sorted;
  sorted.reserve(b.size() - first);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && key_of(members[i]) == key_of(members[i + 1])) continue;
    sorted.append(keys + members[i].begin, members[i].size);
  }
  b.resize(first);
  b += sorted;
}

}  // namespace detail::flat

namespace {

namespace flat = detail::flat;

// Appends the nodes of `v` (a null Value has none stored: it is one null tag).
void put_value(std::string& b, const Value& v) {
  const std::string_view bytes = v.view().bytes();
  b.append(bytes.data(), bytes.size());
}

}  // namespace

Value Value::from_bytes(std::string_view node_bytes) {
  Value v;
  if (node_bytes.size() == 1 && node_bytes[0] == flat::kNull) return v;  // null owns nothing
  v.size_ = flat::checked_length(node_bytes.size());
  v.data_ = std::make_unique_for_overwrite<char[]>(node_bytes.size());
  std::memcpy(v.data_.get(), node_bytes.data(), node_bytes.size());
  return v;
}

Value::Value(bool b) : Value(from_bytes(std::string_view(b ? "\x02" : "\x01", 1))) {}

Value::Value(std::uint64_t u) {
  std::string b;
  flat::put_u64(b, u);
  *this = from_bytes(b);
}

Value::Value(std::int64_t i) {
  std::string b;
  flat::put_i64(b, i);
  *this = from_bytes(b);
}

Value::Value(double d) {
  std::string b;
  flat::put_f64(b, d);
  *this = from_bytes(b);
}

Value::Value(std::string_view s) {
  std::string b;
  flat::put_string(b, s);
  *this = from_bytes(b);
}

Value::Value(const Array& elements) {
  std::string b;
  const std::size_t at = flat::open(b, flat::kArray);
  for (const Value& e : elements) put_value(b, e);
  flat::close_array(b, at);
  *this = from_bytes(b);
}

Value::Value(const Object& members) {
  std::string b;
  const std::size_t at = flat::open(b, flat::kObject);
  for (const auto& [key, value] : members) {
    flat::put_counted(b, key);
    put_value(b, value);
  }
  flat::close_object(b, at, /*ordered=*/false);
  *this = from_bytes(b);
}

Value::Value(ValueView node) : Value(from_bytes(node.bytes())) {}

Value::Value(const Value& other) : Value(from_bytes(other.view().bytes())) {}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

std::optional<ValueView> ValueView::find(std::string_view key) const noexcept {
  for (const MemberView m : members())
    if (m.key == key) return m.value;
  return std::nullopt;
}

}  // namespace tarnwheel
