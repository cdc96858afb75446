// restamp.cpp -- a scan of the top level of one JSON object, just deep enough to find and
// replace the value of "time_us" without re-encoding anything else.
#include "restamp.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "tarnwheel/text.hpp"

namespace tarnwheel::feed {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::size_t pos() const { return i_; }
  bool at_end() const { return i_ >= s_.size(); }
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }
  bool eat(char c) {
    skip_ws();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool peek(char c) {
    skip_ws();
    return i_ < s_.size() && s_[i_] == c;
  }

  // Reads a string starting at its opening quote; returns its text with the escapes that
  // can spell a key resolved (\uXXXX above ASCII becomes '?', which never matches a key we
  // look for), or nullopt if it is not terminated.
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (i_ + 4 > s_.size()) return std::nullopt;
          unsigned v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(s_[i_++]);
            if (h < 0) return std::nullopt;
            v = v << 4 | unsigned(h);
          }
          out += v < 0x80 ? char(v) : '?';
          break;
        }
        default: out += e; break;  // \" \\ \/ (and anything else: the daemon will judge it)
      }
    }
    return std::nullopt;
  }

  // Skips one value of any kind; false if the text ends inside it or a bracket mismatches.
  bool skip_value() {
    skip_ws();
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '"') return string().has_value();
    if (s_[i_] != '{' && s_[i_] != '[') {
      const std::size_t start = i_;
      while (i_ < s_.size() && !is_ws(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
      return i_ > start;
    }
    // Nested containers: a stack of the closing brackets expected, strings skipped whole.
    std::vector<char> closers;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        if (!string()) return false;
        if (closers.empty()) return true;
        continue;
      }
      ++i_;
      if (c == '{') closers.push_back('}');
      else if (c == '[') closers.push_back(']');
      else if (c == '}' || c == ']') {
        if (closers.empty() || closers.back() != c) return false;
        closers.pop_back();
        if (closers.empty()) return true;
      }
    }
    return false;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// The [begin, end) spans of every top-level "time_us" value, or nullopt if `json` is not
// an object the scan understands.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> time_us_spans(std::string_view json) {
  Scanner sc(json);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (!sc.eat('{')) return std::nullopt;
  if (sc.eat('}')) return spans;
  for (;;) {
    if (!sc.peek('"')) return std::nullopt;
    std::optional<std::string> key = sc.string();
    if (!key || !sc.eat(':')) return std::nullopt;
    sc.skip_ws();
    const std::size_t begin = sc.pos();
    if (!sc.skip_value()) return std::nullopt;
    if (*key == "time_us") spans.emplace_back(begin, sc.pos());
    if (sc.eat(',')) continue;
    if (sc.eat('}')) return spans;
    return std::nullopt;
  }
}

}  // namespace

std::string restamp_time_us(std::string_view json, std::int64_t time_us) {
  auto spans = time_us_spans(json);
  if (!spans || spans->empty()) return std::string(json);
  const std::string value = std::to_string(time_us);
  std::string out;
  out.reserve(json.size() + spans->size() * value.size());
  std::size_t copied = 0;
  for (auto [begin, end] : *spans) {
    out.append(json.substr(copied, begin - copied));
    out += value;
    copied = end;
  }
  out.append(json.substr(copied));
  return out;
}

}  // namespace tarnwheel::feed
