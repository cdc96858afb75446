// filter_message_entry.cpp -- a subscriber's filter message on arbitrary text: the parser,
// then the subscription built from what it accepts, as the session builds it.
#include <string>
#include <string_view>

#include "entries.hpp"
#include "tarnwheel/text.hpp"
#include "ws_server/filter_message.hpp"
#include "ws_server/subscription.hpp"

namespace tarnwheel::fuzz {

void filter_message_entry(Input data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto message = parse_filter_message(text);
  if (!message) {
    // The reason goes into a Close frame: it says what it is, and is text.
    FUZZ_CHECK(message.error().message.starts_with("invalid filter message: "));
    FUZZ_CHECK(valid_utf8(message.error().message));
    return;
  }
  // What was accepted came from the text: strings of valid UTF-8, no longer than it.
  for (const auto* list : {&message->wantedCollections, &message->wantedDids})
    for (const std::string& element : *list) {
      FUZZ_CHECK(valid_utf8(element));
      FUZZ_CHECK(element.size() <= text.size());
    }
  std::string_view limit;
  auto sub = Subscription::from_lists(message->wantedCollections, message->wantedDids, false, true, &limit);
  if (!sub) {
    FUZZ_CHECK((limit == "wanted_dids" && message->wantedDids.size() > 0) ||
               (limit == "wanted_collections" && message->wantedCollections.size() > 0));
    return;
  }
  FUZZ_CHECK(limit.empty());
  FUZZ_CHECK(sub->dids().size() <= MAX_WANTED_DIDS);
  FUZZ_CHECK(sub->collections().size() + sub->collection_prefixes().size() <= MAX_WANTED_COLLECTIONS);
  // A prefix keeps the "." before its "*"; an exact name never ends in ".*".
  for (const std::string& p : sub->collection_prefixes()) FUZZ_CHECK(p.ends_with('.'));
  for (const std::string& c : sub->collections()) FUZZ_CHECK(!c.ends_with(".*"));
}

}  // namespace tarnwheel::fuzz
