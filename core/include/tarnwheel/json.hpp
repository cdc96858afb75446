// json.hpp -- the JSON value tree carried in a commit's `record`, held flat in one buffer.
//
// Numbers keep the reader's classification: an integer literal that fits u64 is u64, a
// negative one that fits i64 is i64, anything else is a double. Objects hold one entry per
// key in ascending byte order of the keys (a later duplicate replaces the earlier one).
//
// Why flat: a tree of heap nodes costs 40 bytes and more per value, so a 4 MiB frame of
// `[0,0,...]` held 80 MiB and one of 420k duplicate keys 72 MiB. Here a whole tree is one
// allocation of exactly the bytes below, and a record never holds more than 2.5 times the
// frame it came in (the worst shapes are deep chains of one-element arrays and arrays of
// short doubles; `[0,0,...]` holds half its frame). Copying, comparing and freeing a tree
// are one memcpy, one memcmp and one free.
//
// Layout, every node starting with a tag byte (multi-byte fields in native byte order):
//   0x00 null, 0x01 false, 0x02 true
//   0x80 | n        the u64 n, for n < 128
//   0x40 | n        the i64 -n, for n < 64 (so "-0", held as the signed 0, is 0x40)
//   0x03 / 0x04 / 0x05, then 8 bytes   any other u64 / i64, and every double (its bits)
//   0x06, u32 length, the bytes        a string
//   0x07, u32 length, the elements     an array; length counts the elements' bytes
//   0x08, u32 length, the members      an object; each member is u32 key length, the key's
//                                      bytes, then the value node
// The encoding of a tree is unique, so two values are equal exactly when their bytes are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwheel/error.hpp"

namespace tarnwheel {

enum class ValueKind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

namespace detail::flat {
enum Tag : std::uint8_t {
  kNull = 0x00,
  kFalse = 0x01,
  kTrue = 0x02,
  kU64 = 0x03,
  kI64 = 0x04,
  kF64 = 0x05,
  kString = 0x06,
  kArray = 0x07,
  kObject = 0x08,
  kSmallNeg = 0x40,  // 0x40 | n: -n, n < 64
  kSmallU64 = 0x80,  // 0x80 | n: n, n < 128
};
inline constexpr std::size_t kHeader = 5;  // tag and u32 length of strings and containers

inline std::uint32_t load_u32(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load_u64(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// Bytes of the node at `p`, its tag included.
inline std::size_t node_size(const char* p) noexcept {
  const auto tag = static_cast<std::uint8_t>(*p);
  if (tag <= kTrue || tag >= kSmallNeg) return 1;
  if (tag <= kF64) return 9;
  return kHeader + load_u32(p + 1);
}
}  // namespace detail::flat

class ValueView;

// A member of an object as read: the key and a view of its value.
struct MemberView;

// Read access to one node of a Value; valid while that Value lives and is not assigned.
// Each accessor requires the matching kind.
class ValueView {
 public:
  explicit ValueView(const char* node) noexcept : p_(node) {}

  ValueKind kind() const noexcept {
    namespace f = detail::flat;
    const auto tag = static_cast<std::uint8_t>(*p_);
    if (tag >= f::kSmallU64) return ValueKind::u64;
    if (tag >= f::kSmallNeg) return ValueKind::i64;
    switch (tag) {
      case f::kNull: return ValueKind::null;
      case f::kFalse:
      case f::kTrue: return ValueKind::boolean;
      case f::kU64: return ValueKind::u64;
      case f::kI64: return ValueKind::i64;
      case f::kF64: return ValueKind::f64;
      case f::kString: return ValueKind::string;
      case f::kArray: return ValueKind::array;
      default: return ValueKind::object;
    }
  }
  bool as_bool() const noexcept { return static_cast<std::uint8_t>(*p_) == detail::flat::kTrue; }
  std::uint64_t as_u64() const noexcept {
    const auto tag = static_cast<std::uint8_t>(*p_);
    return tag >= detail::flat::kSmallU64 ? tag & 0x7F : detail::flat::load_u64(p_ + 1);
  }
  std::int64_t as_i64() const noexcept {
    const auto tag = static_cast<std::uint8_t>(*p_);
    if (tag >= detail::flat::kSmallNeg) return -static_cast<std::int64_t>(tag & 0x3F);
    return static_cast<std::int64_t>(detail::flat::load_u64(p_ + 1));
  }
  double as_f64() const noexcept {
    double d;
    std::memcpy(&d, p_ + 1, 8);
    return d;
  }
  std::string_view as_string() const noexcept {
    return {p_ + detail::flat::kHeader, detail::flat::load_u32(p_ + 1)};
  }

  // The elements of an array, or the members of an object, in order. O(1) per step.
  class Elements;
  class Members;
  Elements elements() const noexcept;
  Members members() const noexcept;
  // The value of `key` in an object, if present. Linear in the members before it.
  std::optional<ValueView> find(std::string_view key) const noexcept;

  // The node's bytes (see the layout above).
  std::string_view bytes() const noexcept { return {p_, detail::flat::node_size(p_)}; }

 private:
  const char* p_;
};

struct MemberView {
  std::string_view key;
  ValueView value;
};

class ValueView::Elements {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ValueView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ValueView;

    iterator() noexcept = default;
    explicit iterator(const char* p) noexcept : p_(p) {}
    ValueView operator*() const noexcept { return ValueView(p_); }
    iterator& operator++() noexcept {
      p_ += detail::flat::node_size(p_);
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator&) const = default;

   private:
    const char* p_ = nullptr;
  };
  Elements(const char* begin, const char* end) noexcept : begin_(begin), end_(end) {}
  iterator begin() const noexcept { return iterator(begin_); }
  iterator end() const noexcept { return iterator(end_); }
  bool empty() const noexcept { return begin_ == end_; }

 private:
  const char* begin_;
  const char* end_;
};

class ValueView::Members {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = MemberView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = MemberView;

    iterator() noexcept = default;
    explicit iterator(const char* p) noexcept : p_(p) {}
    MemberView operator*() const noexcept {
      const std::uint32_t n = detail::flat::load_u32(p_);
      return {std::string_view(p_ + 4, n), ValueView(p_ + 4 + n)};
    }
    iterator& operator++() noexcept {
      const char* value = p_ + 4 + detail::flat::load_u32(p_);
      p_ = value + detail::flat::node_size(value);
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator&) const = default;

   private:
    const char* p_ = nullptr;
  };
  Members(const char* begin, const char* end) noexcept : begin_(begin), end_(end) {}
  iterator begin() const noexcept { return iterator(begin_); }
  iterator end() const noexcept { return iterator(end_); }
  bool empty() const noexcept { return begin_ == end_; }

 private:
  const char* begin_;
  const char* end_;
};

inline ValueView::Elements ValueView::elements() const noexcept {
  return {p_ + detail::flat::kHeader, p_ + detail::flat::kHeader + detail::flat::load_u32(p_ + 1)};
}
inline ValueView::Members ValueView::members() const noexcept {
  return {p_ + detail::flat::kHeader, p_ + detail::flat::kHeader + detail::flat::load_u32(p_ + 1)};
}

// An owned JSON value tree, immutable once built. Built by the decoder, or from the nested
// forms below (tests, tools); read through view().
class Value {
 public:
  // The nested forms a Value is built from. Object members may come in any order; the
  // Value holds them sorted by key, the last of equal keys winning, as the decoder does.
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() noexcept = default;  // null; owns nothing
  Value(std::nullptr_t) noexcept {}
  Value(bool b);
  Value(std::uint64_t u);
  Value(std::int64_t i);
  Value(double d);
  Value(std::string_view s);
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const Array& elements);
  Value(const Object& members);
  explicit Value(ValueView node);  // a copy of the subtree at `node`

  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  Value& operator=(Value&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  ~Value() = default;

  // The root node.
  ValueView view() const noexcept {
    static constexpr char kNullNode = detail::flat::kNull;
    return ValueView(size_ == 0 ? &kNullNode : data_.get());
  }
  ValueKind kind() const noexcept { return view().kind(); }

  // Heap bytes held: the exact size of the one buffer (0 for null).
  std::size_t memory_bytes() const noexcept { return size_; }

  bool operator==(const Value& other) const noexcept {
    return size_ == other.size_ && (size_ == 0 || std::memcmp(data_.get(), other.data_.get(), size_) == 0);
  }

  // A Value holding exactly `node_bytes`, which must be one complete node in the layout
  // above with objects already in canonical order (the decoder's output).
  static Value from_bytes(std::string_view node_bytes);

 private:
  std::unique_ptr<char[]> data_;  // size_ bytes: the root node; null when size_ == 0
  std::uint32_t size_ = 0;
};

// One JSON text (RFC 8259, UTF-8) read into a value tree by the same reader decode_event
// uses, with its limits (nesting) and its error texts ("expected value at line 1 column 1").
Result<Value> parse_json(std::string_view text);

}  // namespace tarnwheel
