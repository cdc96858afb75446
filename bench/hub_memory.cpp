// hub_memory.cpp -- measures the heap the event hub holds per retained event, for sizing
// per_subscriber_buffer: the decoded event alone, then with its JSON text and zstd frame
// computed (as they are once any plain or compressing subscriber has sent it).
//
// usage: hub_memory [CAPACITY]   (default 4096; the hub rounds up to a power of two)
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "corpus.hpp"
#include "hub.hpp"
#include "tarnwheel/event.hpp"

namespace {

// Bytes handed out by malloc, from the heap and from separate mappings (large blocks).
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t requested = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  tarnwheel::corpus::Generator generator(1);

  // Decoded up front, so that only what the hub keeps is measured below.
  const std::size_t capacity = tarnwheel::hub_capacity_for(requested);
  std::vector<tarnwheel::Event> events;
  events.reserve(capacity);
  std::size_t payload_bytes = 0;
  for (std::size_t i = 0; i < capacity; ++i) {
    std::string payload = generator.next(1700000000000000 + static_cast<std::int64_t>(i));
    payload_bytes += payload.size();
    auto event = tarnwheel::decode_event(payload);
    if (!event) {
      std::fprintf(stderr, "corpus event %zu does not decode\n", i);
      return 1;
    }
    events.push_back(std::move(event).value());
  }

  // The compressor's per-thread context and the prepared dictionary are made once per
  // process, not per event: create them before measuring.
  {
    auto warm = tarnwheel::decode_event(generator.next(0));
    if (!warm) return 1;
    tarnwheel::PublishedEvent published(std::move(warm).value());
    if (!published.zstd()) return 1;
  }

  // Reserved before measuring, so that only the hub's own allocations are counted.
  std::vector<tarnwheel::EventRef> held;
  held.reserve(capacity);

  const std::size_t before_hub = heap_in_use();
  auto ends = tarnwheel::create_hub(requested);
  const std::size_t empty_hub = heap_in_use();
  // One receiver that never falls behind the ring: the hub keeps every event it is given.
  // A moved-from event keeps no heap, so the vector of them changes nothing below.
  for (auto& e : events) {
    if (!std::holds_alternative<std::size_t>(ends.sender.send(std::move(e)))) return 1;
  }
  const std::size_t filled = heap_in_use();

  while (auto outcome = ends.receiver.try_recv()) {
    if (auto* ref = std::get_if<tarnwheel::EventRef>(&*outcome)) held.push_back(*ref);
  }
  std::size_t json_bytes = 0, zstd_bytes = 0;
  for (const auto& ref : held) json_bytes += ref->json().value().size();
  const std::size_t with_json = heap_in_use();
  for (const auto& ref : held) zstd_bytes += ref->zstd().value().size();
  const std::size_t with_zstd = heap_in_use();

  const double n = static_cast<double>(held.size());
  std::printf("hub capacity %zu events, %zu retained; mean payload %.0f B, JSON %.0f B, zstd %.0f B\n",
              capacity, held.size(), payload_bytes / n, json_bytes / n, zstd_bytes / n);
  std::printf("ring of an empty hub:      %8.1f KiB\n", (empty_hub - before_hub) / 1024.0);
  std::printf("per event, decoded only:   %8.0f B/event\n", (filled - empty_hub) / n);
  std::printf("per event, + JSON text:    %8.0f B/event\n", (with_json - empty_hub) / n);
  std::printf("per event, + JSON + zstd:  %8.0f B/event\n", (with_zstd - empty_hub) / n);
  std::printf("full hub with both forms:  %8.1f MiB\n", (with_zstd - before_hub) / (1024.0 * 1024.0));
  return 0;
}
