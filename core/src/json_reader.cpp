// json_reader.cpp -- the out-of-line parts of the JSON reader: escapes, number conversion,
// error texts, the record value tree and the iterative skipper.
#include "json_reader.hpp"

#include <cmath>

#include "flat_writer.hpp"

namespace tarnwheel::detail {

std::string JsonReader::error_text() const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < err_pos_; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", err_, line, err_pos_ - line_start);
}

namespace {

// Decimal magnitude of an out-of-range literal: > 0 when it overflowed, else it underflowed.
long decimal_magnitude(std::string_view lit) {
  // The literal has already passed parse_number's grammar check, so after the exponent sign only
  // digits can follow.
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  const std::size_t int_begin = i;
  while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') ++i;
  std::size_t first_nonzero = int_begin;
  while (first_nonzero < i && lit[first_nonzero] == '0') ++first_nonzero;
  // Significant integer digits, leading zeros excluded. For example, "00123.4" gives 3.
  long mag = static_cast<long>(i - first_nonzero);
  // Leading fraction zeros lower the magnitude only when the integer part is all zeros. For
  // example, "0.0001e-400" reaches -3 here and returns -403, which is an underflow.
  if (mag == 0 && i < lit.size() && lit[i] == '.') {
    ++i;
    while (i < lit.size() && lit[i] == '0') {
      --mag;
      ++i;
    }
  }
  while (i < lit.size() && lit[i] != 'e' && lit[i] != 'E') ++i;
  // With no exponent, the magnitude comes from the digits alone. A 400-digit integer gives 400,
  // which counts as an overflow.
  if (i == lit.size()) return mag;
  ++i;
  bool neg = false;
  if (lit[i] == '+' || lit[i] == '-') neg = lit[i++] == '-';
  long exp = 0;
  // Clamped at 1e9 so that an exponent with very many digits cannot overflow the long.
  for (; i < lit.size(); ++i) exp = std::min(exp * 10 + (lit[i] - '0'), 1000000000L);
  return neg ? mag - exp : mag + exp;
}

}  // namespace

// One Scratch per thread, shared by every JsonReader built on that thread. The constructor stores
// a pointer to it.
JsonReader::Scratch& JsonReader::thread_scratch() noexcept {
  thread_local Scratch scratch;
  return scratch;
}

JsonReader::~JsonReader() {
  // What one huge payload needed is not kept for the thread's lifetime. (Swapped with an
  // empty one: assigning an empty string would keep the old buffer.)
  constexpr std::size_t kKeepBytes = 256 * 1024;
  Scratch& s = *scratch_;
  if (s.text.capacity() > kKeepBytes) std::string().swap(s.text);
  // The skip stack's capacity is converted to bytes so that it is held to the same limit as the
  // two strings.
  if (s.skip.capacity() * sizeof(std::uint64_t) > kKeepBytes) std::vector<std::uint64_t>().swap(s.skip);
  if (s.tree.capacity() > kKeepBytes) std::string().swap(s.tree);
}

// `q` is at the first stop byte after the plain prefix [start, q), which is copied into `buf`
// first. Each pass consumes one stop byte: a quote ends the string, a backslash decodes one escape
// and then the next plain run, and anything else is a control character.
bool JsonReader::read_str_escaped(const char* start, const char* q, bool nonascii, std::string_view& view,
                                  std::string& buf) {
  buf.assign(start, q);
  for (;;) {
    if (q == end_) {
      p_ = end_;
      return fail_here(msg::eof_string);
    }
    // p_ moves past the stop byte before any check, so a control-character error points just past
    // it, as the position rule requires.
    p_ = q + 1;
    if (*q == '"') break;
    if (*q != '\\') return fail_here(msg::control_character);
    if (!read_escape(buf)) return false;
    const char* run = p_;
    q = scan_plain(run, nonascii);
    buf.append(run, q);
  }
  // UTF-8 is checked once over the whole decoded text, and only when a raw byte of 0x80 or more
  // was seen.
  if (nonascii && !valid_utf8(buf)) return fail_here(msg::invalid_unicode);
  view = buf;
  return true;
}

// The hex_value results are ORed together, and the result is negative exactly when one of them was
// negative. That happens only for a non-hex byte, so a single test covers all four. For example,
// "00e9" gives 0xE9.
bool JsonReader::read_hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_here(msg::eof_string);
  }
  const int a = hex_value(p_[0]), b = hex_value(p_[1]), c = hex_value(p_[2]), d = hex_value(p_[3]);
  p_ += 4;
  if ((a | b | c | d) < 0) return fail_here(msg::invalid_escape);
  out = static_cast<std::uint32_t>(a << 12 | b << 8 | c << 4 | d);
  return true;
}

// p_ is just past the backslash. Surrogate escapes must come as a leading/trailing pair: the
// text is UTF-8, which cannot hold a lone surrogate.
bool JsonReader::read_escape(std::string& buf) {
  if (p_ == end_) return fail_here(msg::eof_string);
  switch (*p_++) {
    case '"': buf.push_back('"'); return true;
    case '\\': buf.push_back('\\'); return true;
    case '/': buf.push_back('/'); return true;
    case 'b': buf.push_back('\b'); return true;
    case 'f': buf.push_back('\f'); return true;
    case 'n': buf.push_back('\n'); return true;
    case 'r': buf.push_back('\r'); return true;
    case 't': buf.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here(msg::invalid_escape);
  }
  std::uint32_t n;
  if (!read_hex4(n)) return false;
  // A trailing surrogate is refused when it comes first.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(msg::lone_surrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(buf, n);
    return true;
  }
  for (char want : {'\\', 'u'}) {
    if (p_ == end_) return fail_here(msg::eof_string);
    if (*p_++ != want) return fail_here(msg::unexpected_end_of_hex);
  }
  std::uint32_t n2;
  if (!read_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(msg::lone_surrogate);
  append_utf8(buf, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Literals with a fraction or exponent, and integers beyond u64/i64, become the nearest
// double; an overflow to infinity is an error, an underflow is (signed) zero.
bool JsonReader::to_double(Number& out) {
  // from_chars reports out_of_range without saying in which direction, so decimal_magnitude
  // decides between overflow and underflow.
  const char* b = out.literal.data();
  const char* e = b + out.literal.size();
  double d = 0;
  const auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(out.literal) > 0) return fail_here(msg::number_out_of_range);
    // An underflow keeps the literal's sign, so "-1e-400" becomes -0.0.
    d = *b == '-' ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::f64;
  out.d = d;
  return true;
}

// Dispatches like read_node but builds only a description. Scalars are consumed; a bracket is not,
// so invalid_type's fail_here points at the container's bracket.
bool JsonReader::describe_value(std::string& found) {
  const int c = p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
  switch (c) {
    case 'n':
      ++p_;
      if (!ident("ull")) return false;
      found = "null";
      return true;
    case 't':
      ++p_;
      if (!ident("rue")) return false;
      found = "boolean `true`";
      return true;
    case 'f':
      ++p_;
      if (!ident("alse")) return false;
      found = "boolean `false`";
      return true;
    case '"': {
      ++p_;
      std::string_view s;
      if (!read_str(s, scratch_->text)) return false;
      found = "string ";
      append_debug_quoted(found, s);
      return true;
    }
    case '[': found = "sequence"; return true;
    case '{': found = "map"; return true;
    default: break;
  }
  const bool negative = c == '-';
  if (!negative && !(c >= '0' && c <= '9')) return fail_peek(msg::expected_value);
  if (negative) ++p_;
  Number n;
  if (!parse_number(negative, n)) return false;
  switch (n.kind) {
    case Number::Kind::u64: found = fmt::format("integer `{}`", n.u); break;
    case Number::Kind::i64: found = fmt::format("integer `{}`", n.i); break;
    case Number::Kind::f64: found = fmt::format("floating point `{}`", format_double(n.d)); break;
  }
  return true;
}

namespace {

// a < b in byte order; inline, as record keys are short.
bool key_less(std::string_view a, std::string_view b) noexcept {
  // Compares bytes as unsigned, so "\x80" sorts after "a". The ordered fast path stays in step
  // with the byte order of sort_members.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

// Recursive descent that appends nodes in the order it reads them. A literal's tag is written
// before ident checks its spelling. On failure the partial tree is left as it stands, and
// read_value does not use it.
bool JsonReader::read_node(std::string& tree) {
  namespace flat = detail::flat;
  const int c = peek_ws();
  switch (c) {
    case -1: return fail_peek(msg::eof_value);
    case 'n':
      ++p_;
      flat::put_tag(tree, flat::kNull);
      return ident("ull");
    case 't':
      ++p_;
      flat::put_tag(tree, flat::kTrue);
      return ident("rue");
    case 'f':
      ++p_;
      flat::put_tag(tree, flat::kFalse);
      return ident("alse");
    case '"': {
      ++p_;
      std::string_view s;
      if (!read_str(s, scratch_->text)) return false;
      flat::put_string(tree, s);
      return true;
    }
    case '[': {
      // enter counts nesting against kDepthLimit and consumes the bracket. Every successful enter
      // is matched by leave before returning true.
      if (!enter()) return false;
      const std::size_t at = flat::open(tree, flat::kArray);
      bool first = true;
      for (;;) {
        const Next step = next_element(first);
        if (step == Next::error) return false;
        if (step == Next::end) break;
        if (!read_node(tree)) return false;
      }
      // Consumes the ']' that next_element left in place.
      ++p_;
      leave();
      flat::close_array(tree, at);
      return true;
    }
    case '{': {
      if (!enter()) return false;
      const std::size_t at = flat::open(tree, flat::kObject);
      bool first = true;
      bool ordered = true;       // keys so far strictly ascending: nothing to sort or drop
      // Zero marks "no key yet". A real key's offset is never zero, because the object header
      // comes before it.
      std::size_t last_key = 0;  // offset in `tree` of the previous key's length
      for (;;) {
        const Next step = next_key(first);
        if (step == Next::error) return false;
        if (step == Next::end) break;
        std::string_view key;
        if (!read_str(key, scratch_->text)) return false;
        if (ordered && last_key != 0) {
          // The previous key is read back from the tree, because `key` may view scratch text that
          // the next read_str overwrites.
          const std::string_view previous(tree.data() + last_key + 4, flat::load_u32(tree.data() + last_key));
          // Once false, it stays false. An equal key also makes it false, so sort_members keeps
          // only the last value of a duplicated key.
          ordered = key_less(previous, key);
        }
        last_key = tree.size();
        flat::put_counted(tree, key);
        if (!colon() || !read_node(tree)) return false;
      }
      ++p_;
      leave();
      flat::close_object(tree, at, ordered);
      return true;
    }
    default: break;
  }
  const bool negative = c == '-';
  if (!negative && !(c >= '0' && c <= '9')) return fail_peek(msg::expected_value);
  if (negative) ++p_;
  Number n;
  if (!parse_number(negative, n)) return false;
  switch (n.kind) {
    case Number::Kind::u64: flat::put_u64(tree, n.u); break;
    case Number::Kind::i64: flat::put_i64(tree, n.i); break;
    case Number::Kind::f64: flat::put_f64(tree, n.d); break;
  }
  return true;
}

// Walks the value with an explicit bit stack in place of recursion. The outer loop reads one
// value; the inner loop closes the containers that end after it.
bool JsonReader::skip_value() {
  // Open containers as bits (1 = object), deepest last; `open` counts them.
  std::size_t open = 0;
  auto push = [&](bool object) {
    // Entering a new 64-bit word grows the shared vector only when it is shorter than needed.
    // Words left from earlier calls are reused, with each bit set on push.
    if (open % 64 == 0) {
      if (scratch_->skip.size() <= open / 64) scratch_->skip.push_back(0);
    }
    auto& word = scratch_->skip[open / 64];
    const std::uint64_t bit = std::uint64_t{1} << (open % 64);
    word = object ? (word | bit) : (word & ~bit);
    ++open;
  };
  // Reads the bit of the innermost open container; it is valid only while open > 0.
  auto top_is_object = [&] { return (scratch_->skip[(open - 1) / 64] >> ((open - 1) % 64)) & 1; };
  auto key_and_colon = [&]() -> bool {
    std::string_view key;
    return read_str(key, scratch_->text) && colon();
  };

  for (;;) {
    // A value is expected at p_.
    const int c = peek_ws();
    switch (c) {
      case -1: return fail_peek(msg::eof_value);
      case 'n': ++p_; if (!ident("ull")) return false; break;
      case 't': ++p_; if (!ident("rue")) return false; break;
      case 'f': ++p_; if (!ident("alse")) return false; break;
      case '"': {
        ++p_;
        std::string_view s;
        if (!read_str(s, scratch_->text)) return false;
        break;
      }
      case '[':
        ++p_;
        push(false);
        // An empty array is closed at once. Otherwise the loop goes back to read its first
        // element.
        if (const int k = peek_ws(); k != ']') {
          if (k < 0) return fail_peek(msg::eof_list);
          continue;  // its first element comes next
        }
        ++p_;
        --open;
        break;
      case '{': {
        ++p_;
        push(true);
        const int k = peek_ws();
        if (k == '}') {
          ++p_;
          --open;
          break;
        }
        if (k < 0) return fail_peek(msg::eof_object);
        if (k != '"') return fail_peek(msg::key_must_be_string);
        ++p_;
        // The first key and its colon are read here, so the next pass reads that key's value.
        if (!key_and_colon()) return false;
        continue;
      }
      default: {
        const bool negative = c == '-';
        if (!negative && !(c >= '0' && c <= '9')) return fail_peek(msg::expected_value);
        if (negative) ++p_;
        Number n;
        // With no conversion there is no range check either, so a number of any size is accepted.
        if (!parse_number(negative, n, /*convert=*/false)) return false;
        break;
      }
    }
    // A value is complete: close every container that ends here, then go to the next value.
    for (;;) {
      // No open container remains, so the top-level value is complete.
      if (open == 0) return true;
      const bool object = top_is_object();
      // first = false makes next_key or next_element require a comma before another item.
      bool first = false;
      const Next step = object ? next_key(first) : next_element(first);
      if (step == Next::error) return false;
      if (step == Next::item) {
        if (object && !key_and_colon()) return false;
        break;
      }
      // Consumes the closing bracket and pops one level, then checks the enclosing container.
      ++p_;
      --open;
    }
  }
}

}  // namespace tarnwheel::detail
