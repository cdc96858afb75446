// positions.cpp -- a fleet reader's runs of keys and hub positions.
#include "fleet/positions.hpp"

#include <algorithm>

namespace tarnwheel::fleet {

void HubPositions::begin_run(const replay::Key& key, std::uint64_t position) {
  std::lock_guard lk(mu_);
  runs_.push_back({key, position});
  if (runs_.size() > MAX_RUNS) runs_.pop_front();
}

std::uint64_t HubPositions::handover(const replay::ReadEnd& end, std::uint64_t progress) const {
  // An empty log: everything before `progress` was a gap.
  if (!end.last_in_log) return progress;
  const replay::Key& last = *end.last_in_log;
  std::lock_guard lk(mu_);
  // The run that holds `last`: the last one that begins at or before it.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), last, [](const replay::Key& k, const Run& r) { return k < r.first; });
  // Older than everything this process published: nothing of it is in the log yet.
  if (it == runs_.begin()) return first_;
  --it;
  return it->position + (last.seq - it->first.seq) + 1;
}

void HubPositions::heartbeat(std::optional<std::int64_t> front) noexcept {
  front_.store(front.value_or(std::numeric_limits<std::int64_t>::max()), std::memory_order_release);
  beats_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace tarnwheel::fleet
