// filter_message.hpp -- a subscriber's filter message: the JSON text that replaces its
// wanted collections and DIDs while it is connected (and, as its first message, says hello).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnwheel/error.hpp"

namespace tarnwheel {

// The lists a filter message gives, named as the query options are. A key left out is an
// empty list (which restricts nothing), exactly as in the query: the message states the
// whole filter, it does not amend the one before.
struct FilterMessage {
  std::vector<std::string> wantedCollections;
  std::vector<std::string> wantedDids;
};

// Reads `text`: one JSON object whose `wantedCollections` and `wantedDids`, when present,
// are arrays of strings (each element split at commas and trimmed as a query value is);
// other keys are ignored, as unknown query keys are. Fails with the reason the Close
// carries, e.g. "invalid filter message: `wantedDids` must be an array of strings".
Result<FilterMessage> parse_filter_message(std::string_view text);

}  // namespace tarnwheel
