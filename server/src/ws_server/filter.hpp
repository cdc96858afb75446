// filter.hpp -- which events a subscriber asked for: the wanted-DIDs and wanted-collections
// conditions, shared by live streaming and replay.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ws_server/options.hpp"

namespace tarnwheel {

// Exact membership. A set of a few names is scanned (a length check rejects most at once)
// rather than hashed: hashing the name costs more than comparing a handful.
inline bool wanted_set_has(const WantedSet& set, std::string_view value) {
  if (set.size() > 4) return set.contains(value);
  for (const std::string& s : set)
    if (s == value) return true;
  return false;
}

// DID condition on the top-level did; the collection condition passes only commit events
// that carry a commit payload (`collection` is that payload's collection, else nullopt).
// An empty set restricts nothing.
inline bool event_wanted(const WantedSet& dids, const WantedSet& collections, std::string_view did,
                         std::optional<std::string_view> collection) {
  if (!dids.empty() && !wanted_set_has(dids, did)) return false;
  if (collections.empty()) return true;
  return collection && wanted_set_has(collections, *collection);
}

}  // namespace tarnwheel
