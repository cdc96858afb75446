// subscription.cpp -- building a subscription from the /subscribe options, and framing an
// event known only by its JSON text.
#include "ws_server/subscription.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dictionary.hpp"

namespace tarnwheel {

Result<Subscription> Subscription::from_options(const SubscribeOptions& options, bool prefixes,
                                                std::string_view* limit) {
  return from_lists(options.wantedCollections, options.wantedDids, options.compress.value_or(false), prefixes, limit);
}

Result<Subscription> Subscription::from_lists(const std::vector<std::string>& collections,
                                              const std::vector<std::string>& dids, bool compress, bool prefixes,
                                              std::string_view* limit) {
  // The sets are built whole before the counts are checked: the input's own bound (the
  // request's header limit, the message size) bounds them meanwhile.
  WantedSet wanted_dids = build_wanted_set(dids);
  if (wanted_dids.size() > MAX_WANTED_DIDS) {
    if (limit) *limit = "wanted_dids";
    return Error(fmt::format("too many wanted DIDs: at most {}", MAX_WANTED_DIDS));
  }
  WantedSet exact = build_wanted_set(collections);
  std::vector<std::string> by_prefix;
  if (prefixes) {
    for (auto it = exact.begin(); it != exact.end();) {
      if (!it->ends_with(".*")) {
        ++it;
        continue;
      }
      by_prefix.emplace_back(*it, 0, it->size() - 1);  // keeps the final "."
      it = exact.erase(it);
    }
    std::sort(by_prefix.begin(), by_prefix.end());  // the set gave each once already
  }
  if (exact.size() + by_prefix.size() > MAX_WANTED_COLLECTIONS) {
    if (limit) *limit = "wanted_collections";
    return Error(fmt::format("too many wanted collections: at most {}", MAX_WANTED_COLLECTIONS));
  }
  Subscription out(std::move(exact), std::move(wanted_dids), compress);
  out.set_collection_prefixes(std::move(by_prefix));
  return out;
}

// Up to this many prefixes are compared one by one: that costs less than hashing the name.
constexpr std::size_t PREFIXES_SCANNED = 4;

void Subscription::set_collection_prefixes(std::vector<std::string> prefixes) {
  if (prefixes.empty()) {
    prefixes_ = nullptr;
    return;
  }
  auto out = std::make_unique<Prefixes>();
  out->sorted = std::move(prefixes);
  for (const std::string& p : out->sorted) out->longest = std::max(out->longest, p.size());
  if (out->sorted.size() > PREFIXES_SCANNED) out->lookup.insert(out->sorted.begin(), out->sorted.end());
  prefixes_ = std::move(out);
}

Result<void> Subscription::frame_text(std::string_view json, Batch& batch, Region& region) const {
  if (!compress_) {
    batch.add(region, opcode(), json);
    return {};
  }
  Result<std::string> frame = compress_event(json);
  if (!frame) return std::move(frame).error();
  batch.add(region, opcode(), *frame);
  return {};
}

}  // namespace tarnwheel
