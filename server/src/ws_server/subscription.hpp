// subscription.hpp -- what one subscriber asked for: the events it wants (the one home of
// the filter rule) and the form they take on its wire (the one place an event is framed
// for a session).
//
// The endpoint builds a Subscription from the /subscribe options, the session owns it, the
// dispatcher indexes parked sessions by its DIDs and collections, and replay filters the
// log with it. Everything here is inline or one call per event, with no allocation, no
// virtual call and no hash of a name for the small sets subscribers usually send.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "published_event.hpp"
#include "tarnwheel/error.hpp"
#include "tarnwheel/event.hpp"
#include "ws_server/batch.hpp"
#include "ws_server/collection_prefix.hpp"
#include "ws_server/options.hpp"
#include "ws_server/wire.hpp"

namespace tarnwheel {

// What one subscriber may want at most. Why: a subscriber's wanted keys live in its
// session and, while it is parked, in its dispatcher's index, outside the hub's byte bound;
// without a cap, short keys in a long query or message cost far more than the events it
// gets (see docs/operating.md for what the caps cost at most). Generous for real use: a
// filter message of the largest accepted size holds fewer than 2,000 real DIDs.
inline constexpr std::size_t MAX_WANTED_DIDS = 2000;
inline constexpr std::size_t MAX_WANTED_COLLECTIONS = 200;

class Subscription {
 public:
  // Every event, as JSON text.
  Subscription() = default;
  // Exact wanted collections and DIDs (an empty set restricts nothing); `compress` asks for
  // zstd frames in binary messages instead of JSON text messages.
  Subscription(WantedSet collections, WantedSet dids, bool compress) noexcept
      : collections_(std::move(collections)), dids_(std::move(dids)), compress_(compress) {}

  // The subscription a /subscribe request's options ask for. Every wanted collection is an
  // exact name (one ending in ".*" included) unless `prefixes`: see from_lists. Fails as
  // from_lists does.
  static Result<Subscription> from_options(const SubscribeOptions& options, bool prefixes = false,
                                           std::string_view* limit = nullptr);
  // The subscription the two lists ask for (query values or a filter message, each element
  // split at commas and trimmed), in `compress`'s form. With `prefixes` (subscribers that
  // may send messages), a wanted collection ending in ".*" is the prefix before its "*".
  // Fails, with the reason a refusal gives, when the lists ask for more than
  // MAX_WANTED_DIDS DIDs or MAX_WANTED_COLLECTIONS collections and prefixes (distinct
  // ones); `limit` then names the limit ("wanted_dids" or "wanted_collections").
  static Result<Subscription> from_lists(const std::vector<std::string>& collections,
                                         const std::vector<std::string>& dids, bool compress, bool prefixes = false,
                                         std::string_view* limit = nullptr);

  const WantedSet& collections() const noexcept { return collections_; }
  // Collections wanted by prefix: a collection that starts with one of them passes. Empty
  // unless set by a feature that reads them from the subscriber. Each must be a whole
  // number of segments with its final "." (the index finds a prefix only where a name has
  // a dot), and they come sorted, each once, as from_lists gives them.
  const std::vector<std::string>& collection_prefixes() const noexcept {
    return prefixes_ ? prefixes_->sorted : no_prefixes();
  }
  void set_collection_prefixes(std::vector<std::string> prefixes);
  const WantedSet& dids() const noexcept { return dids_; }
  bool compressed() const noexcept { return compress_; }
  ws::Opcode opcode() const noexcept { return compress_ ? ws::Opcode::binary : ws::Opcode::text; }
  // Whether the collection condition restricts anything.
  bool filters_collections() const noexcept { return !collections_.empty() || prefixes_ != nullptr; }

  // ---- the filter rule ----
  // The DID condition on the event's top-level did, and the collection condition, which
  // passes only commit events that carry a commit payload (the payload's collection is
  // then looked up). An empty condition restricts nothing.
  bool wants(const Event& event) const noexcept {
    return passes(event.did, [&] { return filtered_collection(event); });
  }
  // The same rule for an event known by its did and its payload's collection (nullopt
  // when it is not a commit with a payload), as the event log stores it.
  bool wants(std::string_view did, std::optional<std::string_view> collection) const noexcept {
    return passes(did, [&] { return collection; });
  }
  // The collection condition alone, for a session found by one of its DIDs.
  bool wants_collection(const Event& event) const noexcept {
    return passes_collection([&] { return filtered_collection(event); });
  }

  // ---- framing: one WebSocket message of the event's form, appended to `region` ----
  // Computes the form if no session has yet. Fails (nothing appended) when the event
  // cannot be encoded in this form; the error is the event's, kept as long as it is.
  const Error* frame(const PublishedEvent& event, Batch& batch, Region& region) const {
    const Result<std::string>& body = compress_ ? event.zstd() : event.json();
    if (!body) return &body.error();
    batch.add(region, opcode(), *body);
    return nullptr;
  }
  // Frames the event only if its form is computed already and good; never computes,
  // never blocks (so it may run under the hub's slot lock). False: nothing appended.
  bool frame_if_ready(const PublishedEvent& event, Batch& batch, Region& region) const noexcept {
    const Result<std::string>* body = compress_ ? event.zstd_if_ready() : event.json_if_ready();
    if (body == nullptr || !*body) return false;
    batch.add(region, opcode(), **body);
    return true;
  }
  // Frames an event known by its JSON text (as the event log stores it), compressing the
  // text when this subscription is compressed: the same bytes a live event of that text
  // gets. Fails (nothing appended) when compression fails.
  Result<void> frame_text(std::string_view json, Batch& batch, Region& region) const;

 private:
  // The event's collection is taken only when the collection condition needs it, so an
  // unfiltered or DID-rejected event never looks it up.
  // The rule itself, written once.
  template <class CollectionOf>
  bool passes(std::string_view did, CollectionOf&& collection_of) const noexcept {
    if (!dids_.empty() && !has(dids_, did)) return false;
    return passes_collection(collection_of);
  }

  template <class CollectionOf>
  bool passes_collection(CollectionOf&& collection_of) const noexcept {
    if (!filters_collections()) return true;
    const std::optional<std::string_view> collection = collection_of();
    return collection && (has(collections_, *collection) || has_prefix(*collection));
  }

  // Exact membership. A set of a few names is scanned (a length check rejects most at
  // once) rather than hashed: hashing the name costs more than comparing a handful.
  static bool has(const WantedSet& set, std::string_view value) noexcept {
    if (set.size() > 4) return set.contains(value);
    for (const std::string& s : set)
      if (s == value) return true;
    return false;
  }

  // A few prefixes are compared one by one; more are looked up by the pieces of the name
  // that end at a dot, so the cost follows the name, not the number of prefixes.
  bool has_prefix(std::string_view collection) const noexcept {
    if (!prefixes_) return false;
    if (prefixes_->lookup.empty()) {
      for (const std::string& p : prefixes_->sorted)
        if (collection.starts_with(p)) return true;
      return false;
    }
    return for_each_dotted_piece(collection, prefixes_->longest,
                                 [&](const PrefixKey& piece) { return prefixes_->lookup.contains(piece); });
  }

  static const std::vector<std::string>& no_prefixes() noexcept {
    static const std::vector<std::string> none;
    return none;
  }

  struct Prefixes {
    std::vector<std::string> sorted;
    // Views of `sorted`, when there are more than a few of them (else empty).
    std::unordered_set<std::string_view, PrefixHash, PrefixEqual> lookup;
    std::size_t longest = 0;
  };

  WantedSet collections_;
  // Null when there are none, as for every subscriber that cannot send them: a session
  // then carries one pointer for them, not an empty list. Never changed once set, so the
  // views in `lookup` stay valid.
  std::unique_ptr<const Prefixes> prefixes_;
  WantedSet dids_;
  bool compress_ = false;
};

}  // namespace tarnwheel
