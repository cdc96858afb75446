// config_print.cpp -- the configuration in effect as a TOML document (--check-config
// prints it): every table of the schema in effect, every key with its value.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config_detail.hpp"

namespace tarnwheel {
namespace {

using config_detail::table_header;

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{:04X}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The printing schema visitor: every key of every table with its value, the tables one
// after the other under their headers, each table's own keys before its sub-tables.
class Printer {
 public:
  template <class R>
  void print(const std::vector<std::string_view>& path, R& record) {
    auto saved = std::exchange(path_, path);
    std::string lines;
    std::swap(lines, lines_);
    std::vector<std::function<void()>> later;
    std::swap(later, later_);
    schema(record, *this);
    if (!path_.empty()) out += (out.empty() ? "" : "\n") + table_header(path_) + "\n";
    out += lines_;
    for (auto& sub : later_) sub();
    path_ = std::move(saved);
    lines_ = std::move(lines);
    later_ = std::move(later);
  }

  template <class... Rest>
  void text(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void keyword(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void path(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  // A reader's translator socket, absent, is left out: it is not used.
  template <class... Rest>
  void socket_path(std::string_view key, const std::string& v, Need need, Rest&&...) {
    if (need == Need::translator && v.empty()) return;
    line(key, toml_string(v));
  }
  template <class... Rest>
  void one_of(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void name(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void redis_address(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void address_list(std::string_view key, const std::vector<std::string>& v, Need, Rest&&...) {
    std::string list = "[";
    for (const std::string& one : v) list += (list.size() > 1 ? ", " : "") + toml_string(one);
    line(key, list + "]");
  }
  template <class... Rest>
  void listen_address(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void directory(std::string_view key, const std::string& v, Need, Rest&&...) { line(key, toml_string(v)); }
  template <class... Rest>
  void flag(std::string_view key, bool v, Need, Rest&&...) { line(key, v ? "true" : "false"); }
  template <class... Rest>
  void u64(std::string_view key, std::uint64_t v, Need, Rest&&...) { line(key, std::to_string(v)); }
  template <class... Rest>
  void positive_u64(std::string_view key, std::uint64_t v, Need, Rest&&...) { line(key, std::to_string(v)); }
  template <class R>
  void table(std::string_view key, R& record, std::string_view, Need) {
    later_.push_back([this, key, &record] {
      std::vector<std::string_view> sub = path_;
      sub.push_back(key);
      print(sub, record);
    });
  }
  template <class R>
  void table(std::string_view key, std::optional<R>& record, std::string_view name, Need need) {
    if (record) table(key, *record, name, need);
  }

  std::string out;

 private:
  void line(std::string_view key, const std::string& value) { lines_ += fmt::format("{} = {}\n", key, value); }

  std::vector<std::string_view> path_;
  std::string lines_;
  std::vector<std::function<void()>> later_;
};

}  // namespace

std::string effective_config(const Config& config) {
  Printer printer;
  Config copy = config;  // the schema binds members for writing
  printer.print({}, copy);
  return printer.out;
}

}  // namespace tarnwheel
