// replay_log_test.cpp -- the event log and its writer: records that betray any change,
// cursor seeks when the clock steps back, retention by age and size, what open() refuses
// and mends, damage and turnover met by a read, and the writer's accounting of every event
// the hub published, of stamps far in the future and of appends that fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "hub.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "replay/event_log.hpp"
#include "replay/writer.hpp"

using namespace tarnwheel;
using namespace tarnwheel::replay;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarnwheel-replay-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Event event_at(std::int64_t time_us, std::string did = "did:plc:a", std::string collection = "a.b.post") {
  Event e;
  e.did = std::move(did);
  e.time_us = time_us;
  e.kind = EventKind::commit;
  e.commit = Commit{"rev", CommitOperation::create, std::move(collection), "rkey", std::nullopt, std::nullopt};
  return e;
}

std::unique_ptr<EventLog> open_log(const std::string& path, std::uint64_t max_bytes = std::uint64_t{1} << 30) {
  auto log = EventLog::open({path, 3600, max_bytes});
  EXPECT_TRUE(log.ok()) << (log.ok() ? "" : log.error().message + ": " + log.error().causes.at(0));
  return log.ok() ? std::move(log).value() : nullptr;
}

// Appends events with these time_us values the way the writer keys them, `per_batch` to
// an append.
void append_times(EventLog& log, const std::vector<std::int64_t>& times, std::uint64_t first_seq = 0,
                  std::size_t per_batch = 1 << 20) {
  std::vector<PendingEntry> batch;
  std::int64_t run_max = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = 0; i < times.size(); ++i) {
    run_max = std::max(run_max, times[i]);
    const Event e = event_at(times[i]);
    const std::string json = encode_event(e);
    batch.push_back({encode_key(run_max, first_seq + i), encode_value({e, json, {}})});
    if (batch.size() == per_batch || i + 1 == times.size()) {
      auto r = log.append(batch);
      ASSERT_TRUE(r.ok()) << r.error().message;
      batch.clear();
    }
  }
}

std::vector<std::int64_t> counting(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t t = from; t < to; ++t) v.push_back(t);
  return v;
}

namespace fs = std::filesystem;

// A retention that keeps the test's events stamped near 1970.
constexpr std::uint64_t kForever = std::uint64_t{1} << 40;

// The log's segment files, oldest first.
std::vector<std::string> segments(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".seg") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

void flip_byte(const std::string& file, std::uint64_t offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x5a));
}

std::uint64_t count_records(const log::Capture& capture, std::string_view message, std::string_view sum_field = {}) {
  std::uint64_t n = 0;
  for (const auto& r : capture.records())
    if (r.message == message) n += sum_field.empty() ? 1 : std::stoull(r.field(sum_field));
  return n;
}

// The time_us of every entry from `cursor` on, read in chunks of `chunk`.
std::vector<std::int64_t> read_from(const EventLog& log, std::int64_t cursor, std::size_t chunk = 2) {
  std::vector<std::int64_t> out;
  ReadPosition from(Key{cursor, 0});
  for (;;) {
    auto end = log.read(from, chunk, 1 << 20, [&](const Key&, std::string_view value) {
      auto v = decode_value(value);
      EXPECT_TRUE(v.ok());
      if (v.ok()) out.push_back(v->time_us);
    });
    EXPECT_TRUE(end.ok());
    if (!end.ok() || end->at_end) return out;
  }
}

TEST(ReplayEntry, ValueKeepsWhatTheFiltersAndTheWireNeed) {
  Event commit = event_at(-5, "did:plc:x", "a.b.like");
  Event identity = event_at(7, "did:plc:y");
  identity.kind = EventKind::identity;  // a commit payload on another kind is no collection
  for (const Event* e : {&commit, &identity}) {
    const std::string json = encode_event(*e);
    const std::string value = encode_value({*e, json, "zstd-bytes"});  // the view's bytes
    auto v = decode_value(value);
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(v->time_us, e->time_us);
    EXPECT_EQ(v->kind, e->kind);
    EXPECT_EQ(v->did, e->did);
    EXPECT_EQ(v->json, json);
    EXPECT_EQ(v->zstd, "zstd-bytes");
    EXPECT_EQ(v->collection.has_value(), e == &commit);
  }
  EXPECT_FALSE(decode_value("short").ok());
  std::string cut = encode_value({commit, "{}", {}});
  cut.pop_back();
  EXPECT_FALSE(decode_value(cut).ok());
  // Keys sort as (running maximum, sequence), negative times included.
  EXPECT_LT(encode_key(-1, 9), encode_key(0, 0));
  EXPECT_LT(encode_key(5, 1), encode_key(5, 2));
  EXPECT_EQ(decode_key(encode_key(-3, 42))->run_max, -3);
}

// A record reads back whole, and a change of any one byte (length, checksum, ordinal, key
// or value) or a missing byte fails it.
TEST(ReplayEntry, RecordFailsOnAnyChangedByte) {
  const Event e = event_at(1234, "did:plc:z", "a.b.post");
  const std::string key = encode_key(1234, 7);
  const std::string value = encode_value({e, encode_event(e), {}});
  std::string rec;
  append_record(rec, 99, key, value);
  ASSERT_EQ(record_size(rec), rec.size());
  auto whole = decode_record(rec);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->ordinal, 99u);
  EXPECT_EQ(whole->key, (Key{1234, 7}));
  EXPECT_EQ(whole->value, value);
  for (std::size_t i = 0; i < rec.size(); ++i) {
    std::string bad = rec;
    bad[i] = static_cast<char>(bad[i] ^ 1);
    EXPECT_FALSE(decode_record(bad).ok()) << "byte " << i;
  }
  EXPECT_FALSE(decode_record(std::string_view(rec).substr(0, rec.size() - 1)).ok());
}

// The translator's clock steps back after 30: the cursor still finds the first entry whose
// own time_us reaches it, and from there everything follows in log order.
TEST(ReplayLog, CursorStartsAtTheFirstEventReachingItInLogOrder) {
  TempDir dir;
  auto log = open_log(dir.path() + "/made/by/open");
  ASSERT_TRUE(log);
  append_times(*log, {10, 20, 30, 15, 25, 30, 40});
  const struct {
    std::int64_t cursor;
    std::vector<std::int64_t> replayed;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), {10, 20, 30, 15, 25, 30, 40}},  // older than the oldest
      {10, {10, 20, 30, 15, 25, 30, 40}},
      {11, {20, 30, 15, 25, 30, 40}},
      {25, {30, 15, 25, 30, 40}},  // 25 itself comes after 30 in the log
      {30, {30, 15, 25, 30, 40}},  // the last time_us seen repeats, with what followed it
      {31, {40}},
      {41, {}},  // the future: nothing logged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    EXPECT_EQ(read_from(*log, c.cursor), c.replayed);
    EXPECT_EQ(read_from(*log, c.cursor, 100), c.replayed);
  }
}

TEST(ReplayLog, TrimsByAgeAndBySizeFromTheOldestEnd) {
  TempDir dir;
  auto log = open_log(dir.path(), 64 * 1024);  // segments of 64 KiB
  ASSERT_TRUE(log);
  append_times(*log, counting(0, 2000), 0, 50);
  ASSERT_GT(segments(dir.path()).size(), 3u);

  auto removed = log->trim(500, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 500u);
  EXPECT_EQ(read_from(*log, 0, 5000).front(), 500);
  EXPECT_EQ(log->stats()->oldest_time_us, 500);

  auto before = log->stats();
  ASSERT_TRUE(before.ok());
  const std::uint64_t cap = before->bytes / 2;
  ASSERT_TRUE(log->trim(std::numeric_limits<std::int64_t>::min(), cap).ok());
  auto after = log->stats();
  ASSERT_TRUE(after.ok());
  EXPECT_LE(after->bytes, cap);
  EXPECT_GT(after->events, 0u);
  const auto kept = read_from(*log, 0, 5000);
  ASSERT_EQ(kept.size(), after->events);
  EXPECT_EQ(kept.back(), 1999);  // the newest stay
  EXPECT_EQ(*after->oldest_time_us, kept.front());

  // Under the cap nothing more goes; the files on disk are what the log counts.
  auto again = log->trim(std::numeric_limits<std::int64_t>::min(), cap);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  std::uint64_t on_disk = 0;
  for (const auto& f : segments(dir.path())) on_disk += fs::file_size(f);
  EXPECT_EQ(on_disk, after->bytes);

  // Everything older than the newest goes by age. After a restart the entries trimmed by
  // age inside the oldest file are back until the first trim (the writer's, at once).
  ASSERT_EQ(*log->trim(1999, std::numeric_limits<std::uint64_t>::max()), after->events - 1);
  EXPECT_EQ(read_from(*log, 0), std::vector<std::int64_t>{1999});
  log.reset();
  log = open_log(dir.path(), 64 * 1024);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->trim(1999, std::numeric_limits<std::uint64_t>::max()).ok());
  EXPECT_EQ(read_from(*log, 0), std::vector<std::int64_t>{1999});
}

// A log of five segments of 64 KiB, events 0 to 1499 stamped with their index and
// sequenced from 100 on, everything synced. Returns the segment files.
std::vector<std::string> five_segments(const std::string& dir) {
  {
    auto log = open_log(dir, 64 * 1024);
    EXPECT_TRUE(log);
    if (!log) return {};
    append_times(*log, counting(0, 1500), 100, 50);
    EXPECT_TRUE(log->sync().ok());
  }
  auto segs = segments(dir);
  EXPECT_EQ(segs.size(), 5u);
  return segs;
}

// The time_us of the first event of a segment file (named by its sequence; see above).
std::int64_t first_time(const std::string& seg) {
  return std::stoll(fs::path(seg).stem().string()) - 100;
}

// The files a start set aside, by name, from every folder under damaged/.
std::vector<std::string> set_aside(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir + "/damaged")) return out;
  for (const auto& folder : fs::directory_iterator(dir + "/damaged"))
    for (const auto& f : fs::directory_iterator(folder.path())) out.push_back(f.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string format_seg(std::uint64_t id) {
  char b[32];
  std::snprintf(b, sizeof b, "%020llu.seg", static_cast<unsigned long long>(id));
  return b;
}

std::string base(const std::string& path) { return fs::path(path).filename().string(); }

// Each case damages the log the way a disk, a crash or a hand can. By default the start
// keeps the longest whole stretch of segments, sets the rest aside (moved, never deleted)
// with an ERROR per piece and the counter, and the log it leaves is whole (a strict start
// then takes it). With on_damage = "refuse" the same damage stops the start with the file
// and the cause.
TEST(ReplayLog, OpenKeepsTheLongestWholeStretchAndSetsTheRestAside) {
  using Segs = std::vector<std::string>;
  const struct {
    const char* name;
    std::function<void(const std::string& dir, const Segs& segs)> damage;
    std::size_t kept_from, kept_to;  // the segments kept, by index
    bool newest_kept_cut;            // the newest kept one is cut short
    std::function<std::vector<std::string>(const Segs& segs)> moved;  // what lands in damaged/
    std::string refused;             // found in the strict start's cause
  } cases[] = {
      {"the newest segment cut short",
       [](const std::string&, const Segs& segs) { fs::resize_file(segs[4], fs::file_size(segs[4]) / 2); }, 0, 4,
       true, [](const Segs& segs) { return std::vector{base(segs[4])}; }, "an entry is cut short at offset"},
      {"the newest segment emptied", [](const std::string&, const Segs& segs) { fs::resize_file(segs[4], 0); }, 0, 3,
       false, [](const Segs& segs) { return std::vector{base(segs[4])}; }, "cut short inside its header (0 bytes)"},
      {"one byte changed in the newest segment, below what was synced",
       [](const std::string&, const Segs& segs) { flip_byte(segs[4], fs::file_size(segs[4]) / 2); }, 0, 4, true,
       [](const Segs& segs) { return std::vector{base(segs[4])}; }, "log record checksum mismatch at offset"},
      {"the newest segment gone", [](const std::string&, const Segs& segs) { fs::remove(segs[4]); }, 0, 3, false,
       [](const Segs&) { return std::vector<std::string>{}; }, "the segment, synced to disk, is missing"},
      {"a sealed segment cut short (its summary says otherwise)",
       [](const std::string&, const Segs& segs) { fs::resize_file(segs[1], fs::file_size(segs[1]) * 9 / 10); }, 2, 4,
       false,
       [](const Segs& segs) {
         auto idx = [](const std::string& s) { return base(s).substr(0, 21) + "idx"; };
         return std::vector{base(segs[0]), idx(segs[0]), base(segs[1]), idx(segs[1])};
       },
       "its summary says"},
      {"a middle segment gone", [](const std::string&, const Segs& segs) { fs::remove(segs[2]); }, 0, 1, false,
       [](const Segs& segs) {
         return std::vector{base(segs[3]), base(segs[3]).substr(0, 21) + "idx", base(segs[4])};
       },
       "the segment before it, " + std::string("")},
      {"one byte changed in a sealed segment's header", [](const std::string&, const Segs& segs) { flip_byte(segs[1], 3); },
       2, 4, false,
       [](const Segs& segs) {
         auto idx = [](const std::string& s) { return base(s).substr(0, 21) + "idx"; };
         return std::vector{base(segs[0]), idx(segs[0]), base(segs[1]), idx(segs[1])};
       },
       "it is not a segment of an event log"},
      {"one byte changed in the newest segment's header", [](const std::string&, const Segs& segs) { flip_byte(segs[4], 27); },
       0, 3, false, [](const Segs& segs) { return std::vector{base(segs[4])}; }, "its header is damaged"},
      {"the sync record damaged", [](const std::string& dir, const Segs&) { flip_byte(dir + "/synced", 17); }, 0, 4,
       false, [](const Segs&) { return std::vector<std::string>{"synced"}; }, "synced: the record is damaged"},
      {"a stray 1-byte first segment",
       [](const std::string& dir, const Segs&) { std::ofstream(dir + "/00000000000000000000.seg") << 'x'; }, 0, 4,
       false, [](const Segs&) { return std::vector<std::string>{"00000000000000000000.seg"}; },
       "00000000000000000000.seg: it is cut short inside its header (1 bytes)"},
      {"a segment of another log among ours",
       [](const std::string& dir, const Segs& segs) {
         TempDir other;
         {
           auto log = open_log(other.path());
           ASSERT_TRUE(log);
           append_times(*log, counting(0, 10), 5);
         }
         fs::copy_file(segments(other.path()).front(),
                       dir + "/" + format_seg(std::stoull(fs::path(segs[2]).stem().string()) + 1));
       },
       0, 4, false,
       [](const Segs& segs) { return std::vector{format_seg(std::stoull(fs::path(segs[2]).stem().string()) + 1)}; },
       "it begins a log of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto segs = five_segments(dir.path());
    ASSERT_EQ(segs.size(), 5u);
    c.damage(dir.path(), segs);
    TempDir pristine;  // the damaged log, for the strict start
    fs::copy(dir.path(), pristine.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);

    auto strict = EventLog::open({pristine.path(), 3600, 64 * 1024, "refuse"});
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error().message, "event log at " + pristine.path() + " is unreadable");
    ASSERT_EQ(strict.error().causes.size(), 1u);
    EXPECT_NE(strict.error().causes[0].find(c.refused), std::string::npos) << strict.error().causes[0];
    EXPECT_NE(strict.error().causes[0].find("on_damage"), std::string::npos) << strict.error().causes[0];
    auto judged = EventLog::inspect({pristine.path(), 3600, 64 * 1024, "refuse"});
    EXPECT_FALSE(judged.ok());
    auto judged_default = EventLog::inspect({pristine.path(), 3600, 64 * 1024});
    ASSERT_TRUE(judged_default.ok());
    EXPECT_FALSE(judged_default->findings.empty());

    log::Capture capture;
    const std::uint64_t counted0 = metrics::replay_log_set_aside_total().get();
    {
      auto log = open_log(dir.path(), 64 * 1024);
      ASSERT_TRUE(log);
      const auto kept = read_from(*log, std::numeric_limits<std::int64_t>::min(), 5000);
      ASSERT_FALSE(kept.empty());
      EXPECT_EQ(kept, counting(kept.front(), kept.back() + 1));  // one whole stretch
      EXPECT_EQ(kept.front(), first_time(segs[c.kept_from]));
      const std::int64_t end = c.kept_to + 1 < segs.size() ? first_time(segs[c.kept_to + 1]) : 1500;
      if (c.newest_kept_cut) {
        EXPECT_LT(kept.back(), end - 1);
        EXPECT_GE(kept.back(), first_time(segs[c.kept_to]));
      } else {
        EXPECT_EQ(kept.back(), end - 1);
      }
      append_times(*log, {5000}, 100000);  // appending goes on behind what was kept
    }
    const std::uint64_t errors = count_records(capture, "event log: damage found at start, set aside; starting with the rest");
    EXPECT_GE(errors, 1u);
    EXPECT_EQ(metrics::replay_log_set_aside_total().get() - counted0, errors);
    auto moved = c.moved(segs);
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(set_aside(dir.path()), moved);
    // What the start left is whole: a strict start takes it as it is.
    auto again = EventLog::open({dir.path(), 3600, 64 * 1024, "refuse"});
    EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error().causes.at(0));
  }
}

// Power lost just after a segment rolled over: the sealed segment's tail and summary were
// not synced yet, while the new segment's name is on disk. Whatever the disk kept of the
// tail, the start keeps everything synced, quietly (a WARN, no ERROR, nothing counted),
// and a strict start agrees.
TEST(ReplayLog, PowerLossAfterASegmentRollKeepsEverythingSynced) {
  const struct {
    const char* name;
    std::function<void(const std::string& sealed, std::uint64_t synced)> lose;
  } cases[] = {
      {"the sealed segment cut to its synced length", [](const std::string& f, std::uint64_t n) { fs::resize_file(f, n); }},
      {"the sealed segment cut halfway past it",
       [](const std::string& f, std::uint64_t n) { fs::resize_file(f, n + (fs::file_size(f) - n) / 2); }},
      {"the sealed segment zero-filled past it",
       [](const std::string& f, std::uint64_t n) {
         const auto size = fs::file_size(f);
         std::fstream out(f, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(static_cast<std::streamoff>(n));
         out << std::string(size - n, '\0');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string sealed;
    std::uint64_t synced_length = 0;
    {
      auto log = open_log(dir.path(), 64 * 1024);
      ASSERT_TRUE(log);
      append_times(*log, counting(0, 450), 0, 10);
      ASSERT_TRUE(log->sync().ok());
      ASSERT_EQ(segments(dir.path()).size(), 2u);
      sealed = segments(dir.path()).back();
      synced_length = fs::file_size(sealed);
      append_times(*log, counting(450, 750), 450, 10);  // past a roll, never synced
      ASSERT_EQ(segments(dir.path()).size(), 3u);
    }
    c.lose(sealed, synced_length);
    log::Capture capture;
    const std::uint64_t counted0 = metrics::replay_log_set_aside_total().get();
    auto log = open_log(dir.path(), 64 * 1024);
    ASSERT_TRUE(log);
    const auto kept = read_from(*log, 0, 5000);
    ASSERT_GE(kept.size(), 450u);
    EXPECT_EQ(kept, counting(0, static_cast<std::int64_t>(kept.size())));
    EXPECT_EQ(metrics::replay_log_set_aside_total().get(), counted0);
    for (const auto& r : capture.records()) EXPECT_NE(r.level, log::Level::error) << r.message;
    log.reset();
    EXPECT_TRUE(EventLog::open({dir.path(), 3600, 64 * 1024, "refuse"}).ok());
  }
}

// The lock is on the directory itself: removing a file cannot let a second writer in.
TEST(ReplayLog, SecondOpenOfOneDirectoryIsRefused) {
  TempDir dir;
  auto first = open_log(dir.path());
  ASSERT_TRUE(first);
  std::error_code ec;
  fs::remove(dir.path() + "/tarnwheel.lock", ec);  // the lock file of earlier versions
  for (const auto& f : fs::directory_iterator(dir.path())) fs::remove(f.path(), ec);
  auto second = EventLog::open({dir.path(), 3600, 1 << 20});
  ASSERT_FALSE(second.ok());
  ASSERT_EQ(second.error().causes.size(), 1u);
  EXPECT_NE(second.error().causes[0].find("it is in use by another process"), std::string::npos);
  first.reset();
  EXPECT_TRUE(EventLog::open({dir.path(), 3600, 1 << 20}).ok());
}

// What a write cut short by the process's or the machine's end leaves (an entry begun past
// the last sync) is cut off with a WARN, and the log goes on from the entry before it.
TEST(ReplayLog, OpenCutsOffAnEntryLeftIncompleteAfterTheLastSync) {
  log::Capture capture;
  TempDir dir;
  std::uint64_t synced_size = 0;
  {
    auto log = open_log(dir.path());
    ASSERT_TRUE(log);
    append_times(*log, counting(0, 10));
    ASSERT_TRUE(log->sync().ok());
    synced_size = fs::file_size(segments(dir.path()).back());
    append_times(*log, counting(10, 12), 10);
  }
  const std::string seg = segments(dir.path()).back();
  fs::resize_file(seg, fs::file_size(seg) - 5);  // inside the last entry
  auto log = open_log(dir.path());
  ASSERT_TRUE(log);
  EXPECT_EQ(read_from(*log, 0), counting(0, 11));
  EXPECT_EQ(count_records(capture, "event log: cut off an entry left incomplete at its end"), 1u);
  append_times(*log, {20}, 11);  // and appending goes on behind it
  EXPECT_EQ(read_from(*log, 12).size(), 1u);

  EXPECT_EQ(capture.records().back().field("whole_entries_cut"), "0");

  // A damaged entry past the sync with whole ones after it: all go, the count is said and
  // the whole ones are kept in a copy set aside.
  log.reset();
  synced_size = fs::file_size(seg);
  {
    auto more = open_log(dir.path());
    ASSERT_TRUE(more);
    append_times(*more, counting(30, 33), 12);
  }
  flip_byte(seg, synced_size + 20);
  log = open_log(dir.path());
  ASSERT_TRUE(log);
  EXPECT_EQ(read_from(*log, 0).size(), 12u);
  const auto cut = capture.records().back();
  EXPECT_EQ(cut.message, "event log: cut off an entry left incomplete at its end");
  EXPECT_EQ(cut.field("whole_entries_cut"), "2");
  EXPECT_EQ(set_aside(dir.path()), std::vector<std::string>{base(seg)});

  // A cut into what was synced is damage, not a torn write.
  log.reset();
  fs::resize_file(seg, synced_size - 5);
  EXPECT_FALSE(EventLog::open({dir.path(), 3600, 1 << 30, "refuse"}).ok());
}

// Descriptors in use by this process.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// While alive, this process can open no further descriptor: the limit is the count in use,
// and any gaps below it are filled.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = open_fds();
    ::setrlimit(RLIMIT_NOFILE, &lim);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler_.push_back(fd);
  }
  ~NoDescriptorsLeft() {
    for (int fd : filler_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> filler_;
};

// The next segment cannot be created (here: no descriptor left) again and again: every
// append fails whole, no descriptor leaks, and once descriptors are back the roll goes
// through, syncs succeed and the sealed segments get their summaries.
TEST(ReplayLog, FailedSegmentCreationLeavesTheLogAsItWas) {
  TempDir dir;
  auto log = open_log(dir.path(), 64 * 1024);
  ASSERT_TRUE(log);
  append_times(*log, counting(0, 300), 0, 10);  // the first segment nearly full
  ASSERT_TRUE(log->sync().ok());
  std::int64_t t = 300;
  for (; segments(dir.path()).size() == 1 && t < 2000; ++t)
    append_times(*log, {t}, static_cast<std::uint64_t>(t));  // until it rolls
  ASSERT_EQ(segments(dir.path()).size(), 2u);
  const auto fill_until_roll_fails = [&] {
    // Appends single events until one fails: the one that needs a new segment.
    for (int i = 0; i < 2000; ++i, ++t) {
      const Event e = event_at(t);
      const std::string json = encode_event(e);
      std::vector<PendingEntry> one{{encode_key(t, static_cast<std::uint64_t>(t)), encode_value({e, json, {}})}};
      std::size_t appended = 99;
      auto r = log->append(one, &appended);
      if (!r) {
        EXPECT_EQ(appended, 0u);
        EXPECT_NE(r.error().message.find(".seg: "), std::string::npos) << r.error().message;
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(log->sync().ok());  // closes the sealed segment's descriptor
  const std::size_t fds_before = open_fds();
  bool failed = false;
  std::uint64_t events_then = 0;
  {
    NoDescriptorsLeft none;
    failed = fill_until_roll_fails();
    events_then = log->size().events;
    for (int retry = 0; retry < 20 && failed; ++retry) {  // each retry fails whole, and costs nothing
      const Event e = event_at(t);
      const std::string json = encode_event(e);
      std::vector<PendingEntry> one{{encode_key(t, static_cast<std::uint64_t>(t)), encode_value({e, json, {}})}};
      EXPECT_FALSE(log->append(one).ok());
    }
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(log->size().events, events_then);
  EXPECT_TRUE(log->sync().ok());  // the active segment is still the one it was
  EXPECT_EQ(open_fds(), fds_before);  // the sealed ones' descriptors closed by the sync, no other

  // Room again: the roll goes through and everything sealed gets synced and summarised.
  append_times(*log, counting(t, t + 400), static_cast<std::uint64_t>(t), 10);
  ASSERT_TRUE(log->sync().ok());
  const auto segs = segments(dir.path());
  ASSERT_GE(segs.size(), 3u);
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    const std::string idx = segs[i].substr(0, segs[i].size() - 3) + "idx";
    EXPECT_TRUE(fs::exists(idx)) << idx;
  }
  EXPECT_EQ(read_from(*log, 0, 5000).size(), static_cast<std::size_t>(t + 400));
  log.reset();
  EXPECT_TRUE(EventLog::open({dir.path(), 3600, 64 * 1024, "refuse"}).ok());
}

// An append whose batch spans a roll fails at the roll (no descriptor for the next
// segment): the entries written before it stay, `appended` says how many, and the log
// reopens whole (a strict start takes it) with exactly those.
TEST(ReplayLog, PartialAppendAcrossASegmentBoundaryKeepsTheWrittenPrefix) {
  TempDir dir;
  auto log = open_log(dir.path(), 64 * 1024);
  ASSERT_TRUE(log);
  append_times(*log, counting(0, 100), 0, 10);
  ASSERT_TRUE(log->sync().ok());
  std::vector<PendingEntry> batch;
  for (std::int64_t t = 100; t < 700; ++t) {  // runs well past the first segment's end
    const Event e = event_at(t);
    batch.push_back({encode_key(t, static_cast<std::uint64_t>(t)), encode_value({e, encode_event(e), {}})});
  }
  std::size_t appended = 0;
  Result<void> r;
  {
    NoDescriptorsLeft none;
    r = log->append(batch, &appended);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find(".seg: "), std::string::npos) << r.error().message;
  ASSERT_GT(appended, 0u);
  ASSERT_LT(appended, batch.size());
  EXPECT_EQ(segments(dir.path()).size(), 1u);
  EXPECT_EQ(log->size().events, 100 + appended);
  ASSERT_TRUE(log->sync().ok());
  log.reset();
  auto again = EventLog::open({dir.path(), 3600, 64 * 1024, "refuse"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(read_from(**again, 0, 5000), counting(0, 100 + static_cast<std::int64_t>(appended)));
}

// Damaged entries in a sealed segment (open() does not read those) are met by a read: they
// are passed over, exactly they, counted and reported, and nothing damaged is visited.
TEST(ReplayLog, ReadPassesOverDamagedEntriesAndCountsThem) {
  log::Capture capture;
  TempDir dir;
  {
    auto log = open_log(dir.path(), 64 * 1024);
    ASSERT_TRUE(log);
    append_times(*log, counting(0, 1500), 0, 50);
    ASSERT_TRUE(log->sync().ok());  // the sealed segments' summaries
  }
  const auto segs = segments(dir.path());
  ASSERT_GE(segs.size(), 3u);
  flip_byte(segs[1], 5000);
  flip_byte(segs[1], fs::file_size(segs[1]) - 3);
  auto log = open_log(dir.path(), 64 * 1024);
  ASSERT_TRUE(log);
  const std::uint64_t damaged0 = metrics::replay_entries_damaged_total().get();

  std::vector<std::int64_t> seen;
  std::uint64_t damaged = 0;
  ReadPosition from(Key{0, 0});
  for (;;) {
    auto end = log->read(from, 7, 1 << 20, [&](const Key& k, std::string_view value) {
      auto v = decode_value(value);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->time_us, static_cast<std::int64_t>(k.seq));
      seen.push_back(v->time_us);
    });
    ASSERT_TRUE(end.ok());
    damaged += end->damaged;
    EXPECT_EQ(end->trimmed, 0u);
    if (end->at_end) break;
  }
  EXPECT_EQ(damaged, 2u);  // the two entries hit, and no more
  EXPECT_EQ(seen.size() + damaged, 1500u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 1499);
  EXPECT_EQ(metrics::replay_entries_damaged_total().get() - damaged0, damaged);
  EXPECT_EQ(count_records(capture, "event log entry damaged, skipped", "skipped"), damaged);
}

// A segment file removed while the log is open: a read passes over exactly its entries,
// counted and named, and goes on into the next segment; the read after it too.
TEST(ReplayLog, ReadPassesOverASegmentFileGoneFromUnderIt) {
  log::Capture capture;
  TempDir dir;
  auto log = open_log(dir.path(), 64 * 1024);
  ASSERT_TRUE(log);
  append_times(*log, counting(0, 1500), 0, 50);
  const auto segs = segments(dir.path());
  ASSERT_GE(segs.size(), 3u);
  const std::string gone = fs::path(segs[1]).filename().string();
  fs::remove(segs[1]);

  for (std::size_t chunk : {7u, 5000u}) {  // the gap met inside a chunk, and at a chunk's start
    std::vector<std::int64_t> seen;
    std::uint64_t damaged = 0;
    ReadPosition from(Key{0, 0});
    for (;;) {
      auto end = log->read(from, chunk, 1 << 20, [&](const Key&, std::string_view value) {
        seen.push_back(decode_value(value)->time_us);
      });
      ASSERT_TRUE(end.ok());
      damaged += end->damaged;
      if (end->at_end) break;
    }
    EXPECT_GT(damaged, 0u);
    EXPECT_EQ(seen.size() + damaged, 1500u);
    // What is left is two runs: the entries before the missing file, and all after it.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 1499);
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      if (seen[i] == seen[i - 1] + 1) continue;
      ++gaps;
      EXPECT_EQ(static_cast<std::uint64_t>(seen[i] - seen[i - 1] - 1), damaged);
    }
    EXPECT_EQ(gaps, 1u);
  }
  bool named = false;
  for (const auto& r : capture.records())
    if (r.message == "event log entry damaged, skipped") named = named || r.field("file") == gone;
  EXPECT_TRUE(named);
}

// A reader slower than the log's turnover: what retention removed between two of its
// reads is reported as exactly that many entries, and the read goes on from the oldest.
TEST(ReplayLog, ReadCountsWhatRetentionTookFromUnderIt) {
  TempDir dir;
  auto log = open_log(dir.path(), 64 * 1024);
  ASSERT_TRUE(log);
  append_times(*log, counting(0, 1000), 0, 50);
  ReadPosition from(Key{0, 0});
  std::vector<std::int64_t> seen;
  auto visit = [&](const Key&, std::string_view value) { seen.push_back(decode_value(value)->time_us); };
  auto first = log->read(from, 10, 1 << 20, visit);
  ASSERT_TRUE(first.ok());
  for (std::int64_t bound : {5, 600}) {  // within the reader's chunk, then across segments
    ASSERT_TRUE(log->trim(bound, std::numeric_limits<std::uint64_t>::max()).ok());
  }
  auto second = log->read(from, 10, 1 << 20, visit);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->trimmed, 590u);  // 10 to 599
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 600, 601, 602, 603, 604, 605, 606, 607,
                                             608, 609}));
  auto third = log->read(from, 10, 1 << 20, visit);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->trimmed, 0u);
  EXPECT_EQ(seen.back(), 619);
}

// A reader follows a log that another thread appends to and trims by size: it sees each
// entry at most once, in order, and every entry it missed after its first read is one the
// read that skipped it reported as trimmed.
TEST(ReplayLog, ReaderFollowsALogAppendedAndTrimmedBesideIt) {
  TempDir dir;
  constexpr std::uint64_t kCap = 256 * 1024;
  auto log = open_log(dir.path(), kCap);
  ASSERT_TRUE(log);
  constexpr std::int64_t kEvents = 20000;
  std::atomic<bool> done{false};
  // The first entries are there before the reader starts, so that its first read sees
  // some and seen.front() is where it began: a first read that found none would leave
  // the test not knowing whether the reader's next read starts at the oldest entry left
  // or counts those trimmed since as missed.
  append_times(*log, counting(0, 200), 0);
  std::thread writer([&] {
    for (std::int64_t t = 200; t < kEvents; t += 200) {
      append_times(*log, counting(t, t + 200), static_cast<std::uint64_t>(t));
      ASSERT_TRUE(log->trim(std::numeric_limits<std::int64_t>::min(), kCap).ok());
    }
    done = true;
  });
  std::vector<std::int64_t> seen;
  ReadPosition from(Key{0, 0});
  std::uint64_t trimmed = 0;
  for (;;) {
    const bool last = done.load();
    std::vector<std::int64_t> chunk;
    auto end = log->read(from, 2, 1 << 20, [&](const Key&, std::string_view value) {
      chunk.push_back(decode_value(value)->time_us);
    });
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end->damaged, 0u);
    if (!chunk.empty() && !seen.empty()) {
      EXPECT_EQ(chunk.front(), seen.back() + 1 + static_cast<std::int64_t>(end->trimmed));
    }
    trimmed += end->trimmed;
    seen.insert(seen.end(), chunk.begin(), chunk.end());
    if (last && end->at_end) break;
  }
  writer.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), kEvents - 1);
  EXPECT_EQ(static_cast<std::int64_t>(seen.size() + trimmed), kEvents - seen.front());
  EXPECT_LE(log->size().bytes, kCap);
}

// Every event the hub publishes is appended, or counted as missed when the writer falls
// further behind than a one-slot hub holds; sequences continue across writers, with a
// hole wherever an event was missed. A missed stretch gets one warning with its size.
TEST(ReplayWriter, AccountsForEveryPublishedEvent) {
  log::Capture capture;
  TempDir dir;
  auto log = open_log(dir.path());
  ASSERT_TRUE(log);
  append_times(*log, {1, 2, 3});  // an earlier run's entries: sequences 0 to 2

  HubEnds ends = create_hub(1);
  const std::uint64_t written0 = metrics::replay_events_written_total().get();
  const std::uint64_t missed0 = metrics::replay_writer_gap_events_total().get();
  constexpr std::uint64_t kEvents = 20000;
  {
    auto writer = LogWriter::start(*log, ends.sender, {dir.path(), kForever, std::uint64_t{1} << 30});
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    EXPECT_EQ((*writer)->origin().first_seq, 3u);
    for (std::uint64_t i = 0; i < kEvents; ++i) (void)ends.sender.send(event_at(100 + static_cast<std::int64_t>(i)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((*writer)->next_position() < (*writer)->origin().first_position + kEvents &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ((*writer)->next_position(), (*writer)->origin().first_position + kEvents);
  }
  const std::uint64_t written = metrics::replay_events_written_total().get() - written0;
  const std::uint64_t missed = metrics::replay_writer_gap_events_total().get() - missed0;
  EXPECT_EQ(written + missed, kEvents);

  std::uint64_t warned = 0;
  for (const auto& r : capture.records())
    if (r.message == "event log writer lagged, events not logged; continuing") warned += std::stoull(r.field("missed"));
  EXPECT_EQ(warned, missed);

  // What was appended sits at sequence 3 + its hub position, in hub order.
  ReadPosition from(Key{std::numeric_limits<std::int64_t>::min(), 0});
  std::vector<std::uint64_t> seqs;
  auto end = log->read(from, 1 << 20, std::size_t{1} << 40, [&](const Key& k, std::string_view value) {
    auto v = decode_value(value);
    ASSERT_TRUE(v.ok());
    if (k.seq >= 3) {
      EXPECT_EQ(v->time_us, 100 + static_cast<std::int64_t>(k.seq - 3));
    }
    seqs.push_back(k.seq);
  });
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(seqs.size(), 3 + written);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends each event once the writer has dealt with the one before, so that every event is
// a batch of its own.
void send_one_by_one(HubEnds& ends, const LogWriter& writer, const std::vector<std::int64_t>& times) {
  for (std::size_t i = 0; i < times.size(); ++i) {
    (void)ends.sender.send(event_at(times[i]));
    const std::uint64_t want = writer.origin().first_position + i + 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (writer.next_position() < want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(writer.next_position(), want);
  }
}

// An event stamped 1000 times too late is logged, sent and counted with a WARN, but leaves
// the order key alone: resuming from the newest event gives that one event, retention by
// age removes it with its neighbours, and a restart keeps all of it so.
TEST(ReplayWriter, FarFutureStampDoesNotMoveTheOrderKey) {
  log::Capture capture;
  TempDir dir;
  const std::int64_t now = now_us();
  const std::uint64_t future0 = metrics::replay_future_events_total().get();
  auto log = open_log(dir.path());
  ASSERT_TRUE(log);
  {
    HubEnds ends = create_hub(1024);
    auto writer = LogWriter::start(*log, ends.sender, {dir.path(), 3600, std::uint64_t{1} << 30});
    ASSERT_TRUE(writer.ok());
    send_one_by_one(ends, **writer, {now - 30, now * 1000, now - 20, now + 60'000'000, now - 10});
  }
  EXPECT_EQ(metrics::replay_future_events_total().get() - future0, 1u);
  EXPECT_EQ(count_records(capture, "event time_us far ahead of the clock, not used to order the event log"), 1u);
  std::vector<std::int64_t> run_max;
  ReadPosition from(Key{std::numeric_limits<std::int64_t>::min(), 0});
  ASSERT_TRUE(log->read(from, 100, 1 << 20, [&](const Key& k, std::string_view) { run_max.push_back(k.run_max); }).ok());
  // A minute ahead is within the margin: it orders the log like any stamp.
  EXPECT_EQ(run_max, (std::vector<std::int64_t>{now - 30, now - 30, now - 20, now + 60'000'000, now + 60'000'000}));
  EXPECT_EQ(read_from(*log, now + 60'000'000).size(), 2u);

  log.reset();
  log = open_log(dir.path());
  ASSERT_TRUE(log);
  {
    HubEnds ends = create_hub(1024);
    auto writer = LogWriter::start(*log, ends.sender, {dir.path(), 3600, std::uint64_t{1} << 30});
    ASSERT_TRUE(writer.ok());
    send_one_by_one(ends, **writer, {now * 1000, now + 120'000'000});
  }
  EXPECT_EQ(read_from(*log, now + 120'000'000), std::vector<std::int64_t>{now + 120'000'000});
  auto removed = log->trim(now - 15, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 3u);  // the far-future stamp went with the entries logged around it
}

// A disk that refuses every append (here: the file size limit) gets one ERROR a second,
// the rest counted in a record of their own; every event not logged is in the gap counter.
TEST(ReplayWriter, FailedAppendsAreRateLimited) {
  log::Capture capture;
  TempDir dir;
  auto log = open_log(dir.path());
  ASSERT_TRUE(log);
  append_times(*log, {1});
  const std::uint64_t gap0 = metrics::replay_writer_gap_events_total().get();
  constexpr std::size_t kEvents = 40;
  const auto t0 = std::chrono::steady_clock::now();
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit lim = old;
  lim.rlim_cur = fs::file_size(segments(dir.path()).back());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  {
    HubEnds ends = create_hub(1024);
    auto writer = LogWriter::start(*log, ends.sender, {dir.path(), kForever, std::uint64_t{1} << 30});
    ASSERT_TRUE(writer.ok());
    send_one_by_one(ends, **writer, counting(100, 100 + kEvents));
  }  // the writer's end reports what was held back
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, SIG_DFL);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  EXPECT_EQ(metrics::replay_writer_gap_events_total().get() - gap0, kEvents);
  const std::uint64_t written = count_records(capture, "event log append failed");
  const std::uint64_t suppressed = count_records(capture, "event log append failed, records suppressed", "suppressed");
  EXPECT_EQ(written + suppressed, kEvents);
  EXPECT_LE(written, static_cast<std::uint64_t>(seconds) + 1);
  EXPECT_EQ(read_from(*log, 0), std::vector<std::int64_t>{1});
}

}  // namespace
