// json_reader.hpp -- the byte-level JSON reader under decode_event: strict RFC 8259 grammar
// and UTF-8, error positions, numbers, strings, the record value tree and the skipper.
//
// Internal to tarnwheel_core; decode.cpp builds the schema-directed record readers on it.
// Every reading function returns false after recording exactly one error; the first error
// ends decoding, so no function continues after a false from a callee.
//
// Position rule of error texts: an error is reported at a byte offset of the payload, which
// becomes "line L column C" with L = 1 + the number of line feeds before the offset and C = the
// number of bytes between the last of those line feeds and the offset (0 = stopped before the
// first byte of the line). Syntax errors found by looking at a byte point just past that byte
// (`fail_peek`); errors found after consuming something point where the reader stopped
// (`fail_here`), e.g. just past a value of the wrong type, or at the bracket of a container
// of the wrong type, which is not consumed.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tarnwheel/json.hpp"
#include "tarnwheel/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwheel::detail {

namespace msg {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

// A number literal as read. `integral` means the literal had neither fraction nor exponent;
// an integral literal outside the u64/i64 ranges is still converted to a double in `d`.
struct Number {
  enum class Kind : std::uint8_t { u64, i64, f64 };
  Kind kind = Kind::u64;
  bool integral = true;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string_view literal;  // the bytes of the literal, sign included
};

class JsonReader {
 public:
  // Nesting allowance of decoded containers: the 128th nested level is refused.
  static constexpr int kDepthLimit = 128;

  explicit JsonReader(std::string_view in) noexcept
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()), scratch_(&thread_scratch()) {}
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // "<description> at line L column C" of the recorded error.
  std::string error_text() const;

  // ---- error recording -------------------------------------------------------------------
  bool fail_at(const char* where, std::string_view description) {
    err_pos_ = static_cast<std::size_t>(where - begin_);
    err_.assign(description);
    return false;
  }
  bool fail_here(std::string_view description) { return fail_at(p_, description); }
  bool fail_peek(std::string_view description) { return fail_at(p_ == end_ ? p_ : p_ + 1, description); }

  // ---- punctuation -----------------------------------------------------------------------
  // Skips JSON whitespace; returns the next byte, or -1 at the end of the input.
  [[gnu::always_inline]] int peek_ws() noexcept {
    // Compact input has no whitespace between tokens: one test decides the common case.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') [[likely]]
      return static_cast<unsigned char>(*p_);
    return peek_ws_slow();
  }
  [[gnu::noinline]] int peek_ws_slow() noexcept {
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
      ++p_;
    }
    return -1;
  }

  // After a complete value: only whitespace may follow.
  bool end() {
    if (peek_ws() >= 0) return fail_peek(msg::trailing_characters);
    return true;
  }

  // Consumes the rest of a literal whose first byte was consumed ("ull" of null).
  bool ident(std::string_view rest) {
    for (char want : rest) {
      if (p_ == end_) return fail_here(msg::eof_value);
      if (*p_++ != want) return fail_here(msg::expected_ident);
    }
    return true;
  }

  enum class Next : std::uint8_t { item, end, error };

  // Steps to the next element of an array whose '[' was consumed. `item`: p_ is at the
  // element. `end`: p_ is at the ']' (not consumed).
  Next next_element(bool& first) {
    int c = peek_ws();
    if (c < 0) return fail_peek(msg::eof_list), Next::error;
    if (c == ']') return Next::end;
    if (!first) {
      if (c != ',') return fail_peek(msg::expected_list_comma), Next::error;
      ++p_;
      c = peek_ws();
      if (c < 0) return fail_peek(msg::eof_value), Next::error;
      if (c == ']') return fail_peek(msg::trailing_comma), Next::error;
    }
    first = false;
    return Next::item;
  }

  // Steps to the next key of an object whose '{' was consumed. `item`: the key's opening
  // quote has been consumed. `end`: p_ is at the '}' (not consumed).
  Next next_key(bool& first) {
    int c = peek_ws();
    if (c < 0) return fail_peek(msg::eof_object), Next::error;
    if (c == '}') return Next::end;
    if (!first) {
      if (c != ',') return fail_peek(msg::expected_object_comma), Next::error;
      ++p_;
      c = peek_ws();
      if (c < 0) return fail_peek(msg::eof_value), Next::error;
      if (c == '}') return fail_peek(msg::trailing_comma), Next::error;
    }
    first = false;
    if (c != '"') return fail_peek(msg::key_must_be_string), Next::error;
    ++p_;
    return Next::item;
  }

  // The ':' between a key and its value.
  bool colon() {
    const int c = peek_ws();
    if (c == ':') {
      ++p_;
      return true;
    }
    return fail_peek(c < 0 ? msg::eof_object : msg::expected_colon);
  }

  // End of an array after all wanted elements were read: ']' is consumed; anything else is
  // an error (a further element is "trailing characters").
  bool end_seq() {
    int c = peek_ws();
    if (c < 0) return fail_peek(msg::eof_list);
    if (c == ']') {
      ++p_;
      return true;
    }
    if (c == ',') {
      ++p_;
      if (peek_ws() == ']') return fail_peek(msg::trailing_comma);
    }
    return fail_peek(msg::trailing_characters);
  }

  // Entering / leaving a decoded container (p_ at its bracket when entering).
  bool enter() {
    if (--depth_ == 0) return fail_peek(msg::recursion_limit);
    ++p_;
    return true;
  }
  void leave() noexcept { ++depth_; }

  // ---- scalars ---------------------------------------------------------------------------
  // Reads a string body (its opening quote consumed); p_ ends past the closing quote. `view`
  // is the decoded text: the raw bytes when the body has no escapes, else `buf`, which
  // receives the decoded text (and is left alone otherwise).
  [[gnu::always_inline]] bool read_str(std::string_view& view, std::string& buf) {
    const char* start = p_;
    bool nonascii = false;
    const char* q = scan_plain(start, nonascii);
    if (q != end_ && *q == '"') [[likely]] {
      p_ = q + 1;
      view = std::string_view(start, static_cast<std::size_t>(q - start));
      if (nonascii && !valid_utf8(view)) [[unlikely]]
        return fail_here(msg::invalid_unicode);
      return true;
    }
    return read_str_escaped(start, q, nonascii, view, buf);
  }

  // If the input continues with exactly `name` and a closing quote (a key or spelling known
  // in advance, plain ASCII without escapes), consumes them and returns true; else consumes
  // nothing. Saves scanning for the common case of keys written in their usual order.
  template <std::size_t N>
  [[gnu::always_inline]] bool take_literal(const std::string_view& name) noexcept {
    if (static_cast<std::size_t>(end_ - p_) <= N || std::memcmp(p_, name.data(), N) != 0 || p_[N] != '"')
      return false;
    p_ += N + 1;
    return true;
  }

  // A string body decoded into the empty string `out` (copied once when it has no escapes).
  bool read_str_into(std::string& out) {
    std::string_view v;
    if (!read_str(v, out)) return false;
    if (v.data() != out.data()) out.assign(v.data(), v.size());
    return true;
  }

  // Reads a number literal whose '-' (if `negative`) was consumed. With `convert` false only
  // the grammar is checked (the skipper: no range check either).
  bool parse_number(bool negative, Number& out, bool convert = true) {
    const char* literal = negative ? p_ - 1 : p_;
    if (p_ == end_) return fail_here(msg::eof_value);
    const char c = *p_++;
    std::uint64_t sig = 0;
    bool big = false;
    if (c == '0') {
      if (p_ != end_ && is_digit(*p_)) return fail_peek(msg::invalid_number);
    } else if (c >= '1' && c <= '9') {
      sig = static_cast<std::uint64_t>(c - '0');
      // Up to 19 digits cannot overflow u64 (10^19 - 1 < 2^64): no range check for those.
      const char* fast_end = end_ - p_ > 18 ? p_ + 18 : end_;
      while (fast_end - p_ >= 8) {
        std::uint64_t eight;
        if (!eight_digits(p_, eight)) break;
        sig = sig * 100000000 + eight;
        p_ += 8;
      }
      while (p_ != fast_end && is_digit(*p_)) {
        sig = sig * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++p_;
      }
      while (p_ != end_ && is_digit(*p_)) {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (sig > (UINT64_MAX - d) / 10) {
          big = true;
          while (p_ != end_ && is_digit(*p_)) ++p_;
          break;
        }
        sig = sig * 10 + d;
        ++p_;
      }
    } else {
      return fail_here(msg::invalid_number);
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      integral = false;
      if (p_ == end_) return fail_peek(msg::eof_value);
      if (!is_digit(*p_)) return fail_peek(msg::invalid_number);
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integral = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_here(msg::eof_value);
      if (!is_digit(*p_++)) return fail_here(msg::invalid_number);
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    out.integral = integral;
    out.literal = std::string_view(literal, static_cast<std::size_t>(p_ - literal));
    if (!convert) return true;
    if (integral && !big) {
      if (!negative) {
        out.kind = Number::Kind::u64;
        out.u = sig;
        return true;
      }
      // "-0" is the integer 0: it has neither fraction nor exponent.
      if (sig <= (std::uint64_t{1} << 63)) {
        out.kind = Number::Kind::i64;
        out.i = static_cast<std::int64_t>(0 - sig);
        return true;
      }
    }
    return to_double(out);
  }

  // Text naming the JSON value at p_ for "invalid type" errors ("integer `5`", "map"); the
  // scalar is consumed, a container is not. False if the value itself is malformed.
  bool describe_value(std::string& found);

  // "invalid type: <found>, expected <expected>" for the value at p_.
  bool invalid_type(std::string_view expected) {
    std::string found;
    if (!describe_value(found)) return false;
    return fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  // ---- the record value tree -------------------------------------------------------------
  // Any JSON value into `out` as a flat tree (tarnwheel/json.hpp), counting nesting against
  // the depth limit. The tree is built in the thread's scratch buffer and copied once, so
  // `out` holds exactly its bytes.
  bool read_value(Value& out) {
    std::string& tree = scratch_->tree;
    tree.clear();
    if (!read_node(tree)) return false;
    out = Value::from_bytes(tree);
    return true;
  }

  // Skips one well-formed value without building anything and without the depth limit.
  // Iterative: the open containers are a bit stack, so stack use is constant and time linear.
  bool skip_value();

 protected:
  static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

  // If the 8 bytes at `q` are all ASCII digits, their decimal value into `out` and true.
  // Long integers such as microsecond timestamps are read 8 digits per step.
  static bool eight_digits(const char* q, std::uint64_t& out) noexcept {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    // A byte is a digit iff its high nibble is 3 and adding 6 does not carry into it.
    if (((w & 0xF0F0F0F0F0F0F0F0ull) | (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) !=
        0x3333333333333333ull)
      return false;
    if constexpr (std::endian::native != std::endian::little) {
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = v * 10 + static_cast<std::uint64_t>(q[i] - '0');
      out = v;
      return true;
    }
    // First digit in the lowest byte: combine neighbours into pairs, quads, then all eight.
    w -= 0x3030303030303030ull;
    w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFull;
    w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFull;
    out = (w * 10000 + (w >> 32)) & 0xFFFFFFFFull;
    return true;
  }

  // First byte at or after `q` that is '"', '\\' or a control character (or end_); sets
  // `nonascii` if a byte >= 0x80 was passed.
  [[gnu::always_inline]] const char* scan_plain(const char* q, bool& nonascii) const noexcept {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i ctl = _mm_set1_epi8(0x1F);
    while (end_ - q >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
          _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (mask != 0) {
        const unsigned k = static_cast<unsigned>(std::countr_zero(mask));
        if (high & ((1u << k) - 1)) nonascii = true;
        return q + k;
      }
      if (high != 0) nonascii = true;
      q += 16;
    }
#endif
    for (; q != end_; ++q) {
      const unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20) return q;
      if (c >= 0x80) nonascii = true;
    }
    return q;
  }

  // The rest of read_str once the body holds an escape or a stop byte at `q`.
  [[gnu::noinline]] bool read_str_escaped(const char* start, const char* q, bool nonascii, std::string_view& view,
                                          std::string& buf);
  bool read_escape(std::string& buf);
  bool read_hex4(std::uint32_t& out);
  // One value appended to `tree` as its flat nodes (read_value).
  bool read_node(std::string& tree);
  bool to_double(Number& out);

  // Working storage reused by every reader on a thread (one reader at a time per thread),
  // trimmed after each payload if it grew large.
  struct Scratch {
    std::string text;                 // keys and strings that are only looked at
    std::vector<std::uint64_t> skip;  // the skipper's open containers, one bit each
    std::string tree;                 // the record tree being built
  };
  static Scratch& thread_scratch() noexcept;

  const char* begin_;
  const char* p_;
  const char* end_;
  Scratch* scratch_;
  int depth_ = kDepthLimit;
  std::string err_;
  std::size_t err_pos_ = 0;
};

}  // namespace tarnwheel::detail
