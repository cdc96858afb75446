// subscribe_options_entry.cpp -- the /subscribe query parser and the wanted-set builder on
// arbitrary query text.
#include <array>
#include <string>
#include <string_view>

#include "entries.hpp"
#include "ws_server/options.hpp"

namespace tarnwheel::fuzz {
namespace {

constexpr std::array<std::string_view, 5> kReasons = {
    "invalid digit found in string",
    "number too large to fit in target type",
    "number too small to fit in target type",
    "provided string was not `true` or `false`",
    "unsupported value",
};

// White_Space code points that build_wanted_set trims, as UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
    "\u3000"};

void check_set(const WantedSet& set) {
  for (const std::string& piece : set) {
    FUZZ_CHECK(!piece.empty());
    FUZZ_CHECK(piece.find(',') == std::string::npos);
    for (std::string_view ws : kWhiteSpace) {
      FUZZ_CHECK(!piece.starts_with(ws));
      FUZZ_CHECK(!piece.ends_with(ws));
    }
  }
}

}  // namespace

void subscribe_options_entry(Input data) {
  const std::string_view query(reinterpret_cast<const char*>(data.data()), data.size());
  auto options = parse_subscribe_options(query);
  if (!options) {
    bool known = false;
    for (std::string_view r : kReasons) known = known || options.error().message == r;
    FUZZ_CHECK(known);
    return;
  }
  // A list element is a decoded value, so it can only be longer than the query in the
  // U+FFFD replacements: three bytes for at most one input byte each.
  for (const auto* list : {&options->wantedCollections, &options->wantedDids})
    for (const std::string& element : *list) FUZZ_CHECK(element.size() <= 3 * query.size());
  check_set(build_wanted_set(options->wantedCollections));
  check_set(build_wanted_set(options->wantedDids));
}

}  // namespace tarnwheel::fuzz
