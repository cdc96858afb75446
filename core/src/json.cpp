// json.cpp -- building flat JSON value trees: the Value constructors and the member sort
// that puts an object in canonical order.
#include "tarnwheel/json.hpp"

#include <algorithm>
#include <stdexcept>

#include "flat_writer.hpp"

namespace tarnwheel {

namespace detail::flat {

void too_long() { throw std::length_error("JSON value of 4 GiB or more"); }

void sort_members(std::string& b, std::size_t at) {
  struct Span {
    std::string_view key;
    std::size_t begin;  // of the member: its key length
    std::size_t size;
  };
  std::vector<Span> members;
  const char* base = b.data();
  for (std::size_t p = at + kHeader; p < b.size();) {
    const std::uint32_t n = load_u32(base + p);
    const std::size_t value = p + 4 + n;
    const std::size_t end = value + node_size(base + value);
    members.push_back({std::string_view(base + p + 4, n), p, end - p});
    p = end;
  }
  // Of equal keys, stable order keeps the last written last: it is the one kept.
  std::stable_sort(members.begin(), members.end(), [](const Span& x, const Span& y) { return x.key < y.key; });
  std::string sorted;
  sorted.reserve(b.size() - at - kHeader);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i].key == members[i + 1].key) continue;
    sorted.append(base + members[i].begin, members[i].size);
  }
  b.resize(at + kHeader);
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
