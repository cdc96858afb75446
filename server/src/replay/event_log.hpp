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
#include <vector>

#include "replay/entry.hpp"
#include "replay/options.hpp"
#include "tarnwheel/error.hpp"

namespace tarnwheel::replay {

// One event to append: its key and its encoded value.
struct PendingEntry {
  std::string key;
  std::string value;
};

// Where a read begins: a key, and once a read has been made, where the entry past the last
// one visited lies, so that the next read starts there without a seek and knows what
// retention removed in between.
class ReadPosition {
 public:
  explicit ReadPosition(const Key& from) : key_(from) {}
  // The key of the next entry to visit (or the first at least this key).
  const Key& key() const noexcept { return key_; }

 private:
  friend class EventLog;
  struct Place {
    std::uint64_t segment = 0;  // id of the segment holding the next entry
    std::uint64_t offset = 0;   // where in it the next entry begins
    std::uint64_t ordinal = 0;  // which entry of the log it is
  };
  Key key_;
  std::optional<Place> place_;  // none before the first read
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
  // parents when missing (an error names the part of the path that could not be made).
  // Locks the directory itself, so that two daemons never share a log.
  // A log that is not whole is mended by keeping its longest whole stretch of segments:
  // what was written after the last sync and did not survive whole (a crash or a power
  // loss) is cut off with a WARN; damage to what was synced (a segment missing, cut short,
  // or with a damaged header or entry where a start reads it, a damaged `synced` record,
  // a stray or foreign segment file) is moved into damaged/<time>/ inside the directory
  // with an ERROR naming the file, offset, cause and where it went, and counted in the
  // set-aside metric; with options.on_damage "refuse" such damage fails the open instead.
  // Fails, with the file, the cause and the remedy, on a log of an earlier version, one
  // in use by another process, or files that cannot be read.
  static Result<std::unique_ptr<EventLog>> open(const ReplayOptions& options);

  // What open() would do to the log at `options.path`, judged without writing anything
  // or taking its lock from a running daemon: an error where open() would fail (a path
  // that cannot be made, a log that would be refused), else what it would mend or set
  // aside, one line each.
  struct Inspection {
    bool exists = false;                // the directory is there (else it would be made)
    bool in_use = false;                // a running daemon holds it: its files are not judged
    std::vector<std::string> findings;  // what a start would cut off or set aside
  };
  static Result<Inspection> inspect(const ReplayOptions& options);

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

  // Events held and bytes in use, as of the last append or trim: a few loads, no lock.
  struct Size {
    std::uint64_t events = 0;
    std::uint64_t bytes = 0;
  };
  Size size() const;

  // Visits, in log order, the entries whose key is at least `from.key()`, until
  // `max_entries` were visited or the visited values reach `max_bytes`. Afterwards `from`
  // holds the key just past the last entry visited and where the next entry lies, so
  // that the next read starts there without a seek and knows what retention removed in
  // between. Damaged entries are passed over with an ERROR (rate-limited) and counted.
  // Safe from any thread; fails only when a segment file cannot be read at all.
  Result<ReadEnd> read(ReadPosition& from, std::size_t max_entries, std::size_t max_bytes,
                       const std::function<void(const Key&, std::string_view value)>& visit) const;

 private:
  struct Impl;
  explicit EventLog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwheel::replay
