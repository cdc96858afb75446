// subscription.cpp -- building a subscription from the /subscribe options, and framing an
// event known only by its JSON text.
#include "ws_server/subscription.hpp"

#include "dictionary.hpp"

namespace tarnwheel {

Subscription Subscription::from_options(const SubscribeOptions& options) {
  return Subscription(build_wanted_set(options.wantedCollections), build_wanted_set(options.wantedDids),
                      options.compress.value_or(false));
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
