// published_event.cpp -- the once-computed outgoing forms of a published event.
#include "published_event.hpp"

#include "dictionary.hpp"

namespace tarnwheel {

// The ready flag is the fast path for every session after the first: one acquire load
// instead of call_once's bookkeeping. It is set inside the once-call, after the value.
const Result<std::string>& PublishedEvent::json() const {
  if (!json_ready_.load(std::memory_order_acquire)) {
    std::call_once(json_once_, [&] {
      json_.emplace(encode_event(event));
      json_ready_.store(true, std::memory_order_release);
    });
  }
  return *json_;
}

const Result<std::string>& PublishedEvent::zstd() const {
  if (!zstd_ready_.load(std::memory_order_acquire)) {
    std::call_once(zstd_once_, [&] {
      zstd_.emplace(compress_event(*json()));
      zstd_ready_.store(true, std::memory_order_release);
    });
  }
  return *zstd_;
}

}  // namespace tarnwheel
