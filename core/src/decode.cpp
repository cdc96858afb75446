// decode.cpp -- decode_event: reads one translator payload straight into an Event, record by
// record, with no intermediate document.
#include <array>
#include <bit>

#include "json_reader.hpp"
#include "tarnwheel/event.hpp"

namespace tarnwheel {
namespace {

using detail::JsonReader;
using detail::Number;
namespace msg = detail::msg;

constexpr std::array<std::string_view, 3> kKindNames = {"commit", "identity", "account"};
constexpr std::string_view kKindList = "`commit`, `identity`, `account`";
constexpr std::array<std::string_view, 3> kOperationNames = {"create", "update", "delete"};
constexpr std::string_view kOperationList = "`create`, `update`, `delete`";

// Field names in declared order (the positional form's order too), and which are required.
template <class Rec>
struct Schema;

template <>
struct Schema<Event> {
  static constexpr std::string_view name = "Event";
  static constexpr std::array<std::string_view, 6> fields = {"did", "time_us", "kind", "commit", "account",
                                                             "identity"};
  static constexpr unsigned required = 0b000111;
};
template <>
struct Schema<Commit> {
  static constexpr std::string_view name = "Commit";
  static constexpr std::array<std::string_view, 6> fields = {"rev", "operation", "collection", "rkey", "cid",
                                                             "record"};
  static constexpr unsigned required = 0b001111;
};
template <>
struct Schema<Account> {
  static constexpr std::string_view name = "Account";
  static constexpr std::array<std::string_view, 5> fields = {"seq", "did", "time", "active", "status"};
  static constexpr unsigned required = 0b01111;
};
template <>
struct Schema<Identity> {
  static constexpr std::string_view name = "Identity";
  static constexpr std::array<std::string_view, 4> fields = {"seq", "did", "time", "handle"};
  static constexpr unsigned required = 0b0111;
};

// Index of `key` among the record's fields, or -1. Unrolled over the fields so that each
// comparison is against a length and bytes known at compile time.
template <class Rec, std::size_t... I>
int field_index_impl(std::string_view key, std::index_sequence<I...>) noexcept {
  int found = -1;
  (void)((key.size() == Schema<Rec>::fields[I].size() &&
          std::memcmp(key.data(), Schema<Rec>::fields[I].data(), Schema<Rec>::fields[I].size()) == 0 &&
          (found = static_cast<int>(I), true)) ||
         ...);
  return found;
}
template <class Rec>
int field_index(std::string_view key) noexcept {
  return field_index_impl<Rec>(key, std::make_index_sequence<Schema<Rec>::fields.size()>{});
}

class EventDecoder : public JsonReader {
 public:
  using JsonReader::JsonReader;

  // A record from an object (by key) or an array (by position). Unknown keys are skipped;
  // a repeated known key is refused even when its first value was null; the first missing
  // required field in declared order is reported.
  template <class Rec>
  bool read_record(Rec& out) {
    using S = Schema<Rec>;
    const int c = peek_ws();
    if (c < 0) return fail_peek(msg::eof_value);
    if (c == '{') {
      if (!enter()) return false;
      unsigned seen = 0;
      int expected = 0;  // keys usually come in declared order: try that one first
      bool first = true;
      for (;;) {
        const Next step = next_key(first);
        if (step == Next::error) return false;
        if (step == Next::end) break;
        int idx = take_field<Rec>(expected, std::make_index_sequence<S::fields.size()>{});
        if (idx < 0) {
          std::string_view key;
          if (!read_str(key, scratch_->text)) return false;
          idx = field_index<Rec>(key);
        }
        if (idx < 0) {
          if (!colon() || !skip_value()) return false;
          continue;
        }
        expected = idx + 1;
        if (seen & (1u << idx)) {
          peek_ws();
          return fail_here(fmt::format("duplicate field `{}`", S::fields[static_cast<std::size_t>(idx)]));
        }
        seen |= 1u << idx;
        if (!colon() || !read_field(out, idx)) return false;
      }
      ++p_;
      leave();
      if (const unsigned missing = S::required & ~seen; missing != 0)
        return fail_here(fmt::format("missing field `{}`", S::fields[std::countr_zero(missing)]));
      return true;
    }
    if (c == '[') {
      if (!enter()) return false;
      bool first = true;
      for (int idx = 0; idx < static_cast<int>(S::fields.size()); ++idx) {
        const Next step = next_element(first);
        if (step == Next::error) return false;
        if (step == Next::end) {
          ++p_;
          return fail_here(fmt::format("invalid length {}, expected struct {} with {} elements", idx, S::name,
                                       S::fields.size()));
        }
        if (!read_field(out, idx)) return false;
      }
      if (!end_seq()) return false;
      leave();
      return true;
    }
    return invalid_type(fmt::format("struct {}", S::name));
  }

 private:
  // take_literal for field `want` of Rec: its index if the key at p_ is exactly that field.
  template <class Rec, std::size_t... I>
  [[gnu::always_inline]] int take_field(int want, std::index_sequence<I...>) {
    int found = -1;
    (void)((want == static_cast<int>(I) && take_literal<Schema<Rec>::fields[I].size()>(Schema<Rec>::fields[I]) &&
            (found = static_cast<int>(I), true)) ||
           ...);
    return found;
  }

  bool read_field(Event& e, int idx) {
    switch (idx) {
      case 0: return read_text(e.did);
      case 1: return read_i64(e.time_us);
      case 2: return read_enum<kKindNames>(e.kind, kKindList);
      case 3: return read_optional_record(e.commit);
      case 4: return read_optional_record(e.account);
      default: return read_optional_record(e.identity);
    }
  }
  bool read_field(Commit& c, int idx) {
    switch (idx) {
      case 0: return read_text(c.rev);
      case 1: return read_enum<kOperationNames>(c.operation, kOperationList);
      case 2: return read_text(c.collection);
      case 3: return read_text(c.rkey);
      case 4: return read_optional_text(c.cid);
      default:
        if (at_null()) return null_literal(c.record);
        return read_value(c.record.emplace());
    }
  }
  bool read_field(Account& a, int idx) {
    switch (idx) {
      case 0: return read_i64(a.seq);
      case 1: return read_text(a.did);
      case 2: return read_text(a.time);
      case 3: return read_bool(a.active);
      default: return read_optional_text(a.status);
    }
  }
  bool read_field(Identity& i, int idx) {
    switch (idx) {
      case 0: return read_i64(i.seq);
      case 1: return read_text(i.did);
      case 2: return read_text(i.time);
      default: return read_optional_text(i.handle);
    }
  }

  // Optional fields: null (or absence) is the empty optional.
  bool at_null() { return peek_ws() == 'n'; }
  template <class T>
  bool null_literal(std::optional<T>& out) {
    ++p_;
    out.reset();
    return ident("ull");
  }
  template <class Rec>
  bool read_optional_record(std::optional<Rec>& out) {
    if (at_null()) return null_literal(out);
    return read_record(out.emplace());
  }
  bool read_optional_text(std::optional<std::string>& out) {
    if (at_null()) return null_literal(out);
    return read_text(out.emplace());
  }

  bool read_text(std::string& out) {
    const int c = peek_ws();
    if (c < 0) return fail_peek(msg::eof_value);
    if (c != '"') return invalid_type("a string");
    ++p_;
    return read_str_into(out);
  }

  bool read_bool(bool& out) {
    const int c = peek_ws();
    if (c < 0) return fail_peek(msg::eof_value);
    if (c == 't' || c == 'f') {
      ++p_;
      out = c == 't';
      return ident(out ? "rue" : "alse");
    }
    return invalid_type("a boolean");
  }

  // An integer literal without fraction or exponent, within i64. Any other number is
  // refused: whole values such as 5.0 or 5e0 as the wrong type, integer literals outside
  // the range as an invalid value.
  bool read_i64(std::int64_t& out) {
    const int c = peek_ws();
    if (c < 0) return fail_peek(msg::eof_value);
    const bool negative = c == '-';
    if (!negative && !(c >= '0' && c <= '9')) return invalid_type("i64");
    if (negative) ++p_;
    Number n;
    if (!parse_number(negative, n)) return false;
    if (n.integral) {
      if (n.kind == Number::Kind::i64) {
        out = n.i;
        return true;
      }
      if (n.kind == Number::Kind::u64 && n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = static_cast<std::int64_t>(n.u);
        return true;
      }
      return fail_here(fmt::format("invalid value: integer `{}`, expected i64", n.literal));
    }
    return fail_here(fmt::format("invalid type: floating point `{}`, expected i64", format_double(n.d)));
  }

  // An enumeration as its string spelling, or as an object {"<spelling>": null}.
  template <const std::array<std::string_view, 3>& Names, class E>
  bool read_enum(E& out, std::string_view list) {
    const int c = peek_ws();
    if (c < 0) return fail_peek(msg::eof_value);
    if (c == '"') {
      ++p_;
      // The plain spellings without scanning; anything else (escapes too) the long way.
      if (take_literal<Names[0].size()>(Names[0])) return out = static_cast<E>(0), true;
      if (take_literal<Names[1].size()>(Names[1])) return out = static_cast<E>(1), true;
      if (take_literal<Names[2].size()>(Names[2])) return out = static_cast<E>(2), true;
      return read_variant(out, Names, list);
    }
    if (c != '{') return fail_peek(msg::expected_value);
    if (!enter()) return false;
    const int k = peek_ws();
    if (k < 0) return fail_peek(msg::eof_value);
    if (k != '"') return invalid_type("variant identifier");
    ++p_;
    if (!read_variant(out, Names, list) || !colon()) return false;
    const int v = peek_ws();
    if (v < 0) return fail_peek(msg::eof_value);
    if (v != 'n') return invalid_type("unit");
    ++p_;
    if (!ident("ull")) return false;
    leave();
    const int close = peek_ws();
    if (close == '}') {
      ++p_;
      return true;
    }
    return fail_here(close < 0 ? msg::eof_object : msg::expected_value);
  }

  template <class E>
  bool read_variant(E& out, const std::array<std::string_view, 3>& names, std::string_view list) {
    std::string_view text;
    if (!read_str(text, scratch_->text)) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return fail_here(fmt::format("unknown variant `{}`, expected one of {}", text, list));
  }
};

}  // namespace

Result<Value> parse_json(std::string_view text) {
  detail::JsonReader reader(text);
  Value value;
  if (!reader.read_value(value) || !reader.end()) return Error(reader.error_text());
  return value;
}

Result<Event> decode_event(std::string_view payload) {
  // One result object returned on every path, so the event is built in place.
  Result<Event> result{Event{}};
  EventDecoder d(payload);
  if (!d.read_record(result.value()) || !d.end()) result = Error(d.error_text());
  return result;
}

}  // namespace tarnwheel
