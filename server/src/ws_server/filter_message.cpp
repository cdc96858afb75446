// filter_message.cpp -- reading a subscriber's filter message.
#include "ws_server/filter_message.hpp"

#include "tarnwheel/json.hpp"

namespace tarnwheel {
namespace {

constexpr std::string_view PREFIX = "invalid filter message: ";

// The strings of an array value into `out`; false when the value is something else.
bool read_strings(ValueView value, std::vector<std::string>& out) {
  if (value.kind() != ValueKind::array) return false;
  // Stops at the first non-string element after earlier ones were appended to `out`; the caller
  // then drops the whole result.
  for (ValueView element : value.elements()) {
    if (element.kind() != ValueKind::string) return false;
    out.emplace_back(element.as_string());
  }
  return true;
}

}  // namespace

Result<FilterMessage> parse_filter_message(std::string_view text) {
  Result<Value> parsed = parse_json(text);
  // A JSON syntax error keeps the parser's own message after the shared prefix.
  if (!parsed) return Error(std::string(PREFIX) + parsed.error().message);
  const ValueView root = parsed->view();
  if (root.kind() != ValueKind::object) return Error(std::string(PREFIX) + "expected a JSON object");
  FilterMessage out;
  // Keys other than the two lists are skipped without looking at their values.
  for (const auto& [key, value] : root.members()) {
    std::vector<std::string>* list = key == "wantedCollections" ? &out.wantedCollections
                                     : key == "wantedDids"      ? &out.wantedDids
                                                                : nullptr;
    // The reason names the key as written, e.g. `"wantedDids": 5` fails with "invalid filter
    // message: `wantedDids` must be an array of strings".
    if (list != nullptr && !read_strings(value, *list))
      return Error(std::string(PREFIX) + "`" + std::string(key) + "` must be an array of strings");
  }
  // A list the message leaves out stays empty.
  return out;
}

}  // namespace tarnwheel
