// event_log.hpp -- the durable event log behind replay: append-only segment files of the
// events the hub published, in hub order, keyed by (running maximum of time_us, sequence),
// every entry behind a checksum.
//
// One writer thread appends, trims and syncs; any number of threads read, each read a short
// one under a shared lock (a long one would hold back the writer's appends and trims).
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
  std::uint64_t bytes = 0;                   // of the segment files
  std::optional<std::int64_t> oldest_time_us;  // of the oldest entry; none when empty
  std::optional<Key> last;                   // the newest entry's key; none when empty
};

// How one read ended.
struct ReadEnd {
  std::size_t visited = 0;
  bool at_end = false;             // no entry after the last one visited (as of this read)
  std::optional<Key> last_in_log;  // when at_end: the log's newest key (visited or not)
  // Entries passed over, never visited: removed by retention since the previous read that
  // left `from` (the reader fell behind the log's turnover), and damaged ones (their bytes
  // changed or missing).
  std::uint64_t trimmed = 0;
  std::uint64_t damaged = 0;
};

class EventLog {
 public:
  // Opens (creating when empty) the log in the directory `options.path`, made with its
  // parents when missing.
  // Takes an exclusive lock on the directory, so that two daemons never share a log.
  // Fails when the files are not a log of this version, are not whole (a segment missing,
  // cut short, or with a damaged header or summary; the newest segment damaged anywhere),
  // belong to a daemon still running, or cannot be read: the daemon must then not start
  // with history missing. The one damage it mends is an entry at the end of the newest
  // segment written after the last sync and cut short by the process's or the machine's
  // end: that entry is removed, with a WARN.
  static Result<std::unique_ptr<EventLog>> open(const ReplayOptions& options);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  const std::string& path() const noexcept;

  // Appends `entries`; their keys must be greater than every key in the log and ascending.
  // A failure (a full disk) keeps the entries written before it, a prefix whose length goes
  // to `appended` (all of them on success), and takes back the rest whole. Not durable
  // against power loss until the next sync.
  Result<void> append(std::span<const PendingEntry> entries, std::size_t* appended = nullptr);

  // Removes the oldest entries while their running maximum of time_us is below
  // `min_run_max`, and the oldest segment files while the files exceed `max_bytes` (a
  // segment is a 64th of the cap at most, so a log at its cap loses that much at a time,
  // not some on every append). Returns how many entries it removed.
  Result<std::uint64_t> trim(std::int64_t min_run_max, std::uint64_t max_bytes);

  // Flushes every appended entry to the disk (fdatasync), then records how far the newest
  // segment is synced, which open() holds the segment to.
  Result<void> sync();

  Result<LogStats> stats() const;

  // Events held and bytes in use, as of the last commit: no transaction, a few loads.
  struct Size {
    std::uint64_t events = 0;
    std::uint64_t bytes = 0;
  };
  Size size() const;

  // Visits, in log order, the entries whose key is at least `from`, until `max_entries`
  // were visited or the visited values reach `max_bytes`. `from` is a key (KEY_BYTES) or
  // what a previous read left in it: afterwards it holds the key just past the last entry
  // visited and where the next entry lies, so that the next read starts there without a
  // seek and knows what retention removed in between. Damaged entries are passed over with
  // an ERROR (rate-limited) and counted. Safe from any thread; fails only when a segment
  // file cannot be read at all.
  Result<ReadEnd> read(std::string& from, std::size_t max_entries, std::size_t max_bytes,
                       const std::function<void(const Key&, std::string_view value)>& visit) const;

 private:
  struct Impl;
  explicit EventLog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwheel::replay
