// event_log.hpp -- the durable event log behind replay: an LMDB database of the events the
// hub published, in hub order, keyed by (running maximum of time_us, sequence).
//
// One writer thread appends, trims and syncs; any number of threads read, each read in a
// short transaction of its own (a long one would keep the pages it sees from being reused).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "replay/entry.hpp"
#include "replay/options.hpp"
#include "tarnwheel/error.hpp"

namespace tarnwheel::replay {

// One event to append: its key and its encoded value.
struct PendingEntry {
  std::string key;
  std::string value;
};

// What the log holds now.
struct LogStats {
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;                   // database pages in use, times the page size
  std::optional<std::int64_t> oldest_time_us;  // of the oldest entry; none when empty
  std::optional<Key> last;                   // the newest entry's key; none when empty
};

// How one read ended.
struct ReadEnd {
  std::size_t visited = 0;
  bool at_end = false;             // no entry after the last one visited (as of this read)
  std::optional<Key> last_in_log;  // when at_end: the log's newest key (visited or not)
};

class EventLog {
 public:
  // Opens (creating when empty) the log in the directory `options.path`, made with its
  // parents when missing.
  // Takes an exclusive lock on the directory, so that two daemons never share a log.
  // Fails when the files are not a log, are damaged at either end, belong to a daemon
  // still running, or cannot be read: the daemon must then not start with history missing.
  static Result<std::unique_ptr<EventLog>> open(const ReplayOptions& options);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  const std::string& path() const noexcept;

  // Appends `entries` in one transaction; their keys must be greater than every key in
  // the log and ascending. Not durable against power loss until the next sync.
  Result<void> append(std::span<const PendingEntry> entries);

  // Removes the oldest entries while their running maximum of time_us is below
  // `min_run_max`, or while the pages in use exceed `max_bytes` (then down to a little
  // below it, so that a log at its cap is not trimmed on every append). At most `limit`
  // entries per call. Returns how many it removed.
  Result<std::uint64_t> trim(std::int64_t min_run_max, std::uint64_t max_bytes, std::uint64_t limit);

  // Flushes every appended entry to the disk (fsync).
  Result<void> sync();

  Result<LogStats> stats() const;

  // Events held and bytes in use, as of the last commit: no transaction, a few loads.
  struct Size {
    std::uint64_t events = 0;
    std::uint64_t bytes = 0;
  };
  Size size() const;

  // Visits, in log order, the entries whose key is at least `from` (KEY_BYTES), until
  // `max_entries` were visited or the visited values reach `max_bytes`. Afterwards `from`
  // is the key just past the last one visited. One read transaction; safe from any thread.
  Result<ReadEnd> read(std::string& from, std::size_t max_entries, std::size_t max_bytes,
                       const std::function<void(const Key&, std::string_view value)>& visit) const;

 private:
  struct Impl;
  explicit EventLog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwheel::replay
