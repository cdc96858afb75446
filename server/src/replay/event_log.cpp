// event_log.cpp -- the event log as a directory of append-only segment files: every entry
// behind a checksum, every file read with pread, nothing mapped.
//
// Why files of our own rather than a storage library (docs/benchmarks.md, "Event log
// storage", has the figures): damaged files must never crash or hang the daemon. LMDB maps
// its file and trusts every page: a file cut short is SIGBUS, a damaged branch page a wild
// read, and a check at open would mean walking its B-tree with a parser of our own. RocksDB
// checks every block it reads, but costs about twice the CPU per append, a seek visits
// every table file under FIFO compaction, and retention drops whole files anyway. The log
// is written at one end and trimmed at the other, and a cursor is a seek by a key that only
// grows: append-only segments with a sparse in-memory index do exactly that, cheaper.
//
// Layout of `path`:
//   NNNNNNNNNNNNNNNNNNNN.seg  a segment, named by the sequence of its first entry: a
//                             32-byte header (magic, version, the previous segment's name,
//                             checksum), then records (entry.hpp) in log order
//   NNNNNNNNNNNNNNNNNNNN.idx  a sealed segment's summary: its length, entry count, first and
//                             last keys and index points, behind a checksum
//   synced                    the newest segment's name and its length as of the last sync
//   tarnwheel.lock            the lock that keeps a second daemon out
//
// Trust: open() reads every header and summary and the whole newest segment, and refuses
// what is not whole, so a start costs one segment's read whatever the log's size. Sealed
// segments are checked entry by entry as they are read: damage is passed over to the next
// whole record (found by its checksum, since a damaged length cannot be trusted), and the
// ordinals on both sides of it say exactly how many entries it cost.
#include "replay/event_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "logging.hpp"
#include "metrics.hpp"

namespace tarnwheel::replay {
namespace {

constexpr char SEGMENT_MAGIC[8] = {'t', 'w', 'l', 'o', 'g', 's', 'e', 'g'};
constexpr char SUMMARY_MAGIC[8] = {'t', 'w', 'l', 'o', 'g', 'i', 'd', 'x'};
constexpr char SYNCED_MAGIC[8] = {'t', 'w', 'l', 'o', 'g', 's', 'y', 'n'};
constexpr std::uint32_t FORMAT_VERSION = 1;
constexpr std::size_t SEGMENT_HEADER_BYTES = 32;
constexpr std::size_t SYNCED_BYTES = 32;
constexpr std::uint64_t NO_SEGMENT = ~std::uint64_t{0};
// An index point at least every this many bytes: a seek reads at most this much past its
// point, the search for the next whole record after damage goes no further than the next
// point, and the index costs 32 bytes of memory per this many bytes of log (5 MiB for 10 GiB).
constexpr std::uint64_t INDEX_STRIDE = 64 * 1024;
// Segment size: a 64th of the cap, so that dropping the oldest file when the cap is passed
// gives back a little room at a time; bounded below so that a small cap is not thousands
// of files, and above so that opening (which reads the newest segment whole) stays short.
constexpr std::uint64_t MIN_SEGMENT_BYTES = 64 * 1024;
constexpr std::uint64_t MAX_SEGMENT_BYTES = std::uint64_t{64} << 20;
// Damaged entries met by replays: at most this many ERROR records a second across the
// log; those held back are counted in one record when their second is over.
constexpr unsigned DAMAGE_RECORDS_PER_SECOND = 5;

template <class T>
void put(char* out, T v) {
  std::memcpy(out, &v, sizeof(T));  // the build targets little-endian machines only
}
template <class T>
T get(const char* in) {
  T v;
  std::memcpy(&v, in, sizeof(T));
  return v;
}

std::string segment_name(std::uint64_t id, const char* ext) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%020llu.%s", static_cast<unsigned long long>(id), ext);
  return buf;
}

// The id of a segment file's name, when it is one.
std::optional<std::uint64_t> segment_id(std::string_view name) {
  if (name.size() != 24 || name.substr(20) != ".seg") return std::nullopt;
  std::uint64_t id = 0;
  for (char c : name.substr(0, 20)) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(id, 10, &id) || __builtin_add_overflow(id, static_cast<std::uint64_t>(c - '0'), &id))
      return std::nullopt;
  }
  return id;
}

std::string errno_text() { return std::strerror(errno); }

// Reads exactly `n` bytes at `offset`, or fewer at the end of the file.
Result<std::size_t> pread_full(int fd, char* out, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error(errno_text());
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Result<void> pwrite_full(int fd, std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error(errno_text());
    done += static_cast<std::size_t>(r);
  }
  return {};
}

Result<void> write_file_synced(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(tmp + ": " + errno_text());
  auto w = pwrite_full(fd, bytes, 0);
  if (w && ::fdatasync(fd) != 0) w = Error(errno_text());
  ::close(fd);
  if (!w) return Error(tmp + ": " + w.error().message);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error(path + ": " + errno_text());
  return {};
}

void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A file descriptor closed with its owner.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Where an entry begins, and which one it is within its segment.
struct Point {
  std::uint64_t offset = 0;
  std::uint64_t index = 0;
  Key key;
};

struct Segment {
  std::uint64_t id = 0;             // its file's name: the sequence of its first entry
  std::uint64_t first_ordinal = 0;  // of its first entry: the log's entries are numbered from its first
  std::uint64_t entries = 0;
  std::uint64_t length = SEGMENT_HEADER_BYTES;  // whole records end here
  Key last;                                     // when entries > 0
  std::vector<Point> points;                    // the first entry, then one at least every INDEX_STRIDE
};

// What a segment's summary and a scan both yield.
struct Summary {
  std::uint64_t length = SEGMENT_HEADER_BYTES;
  std::uint64_t entries = 0;
  std::uint64_t first_ordinal = 0;
  Key last;
  std::vector<Point> points;
};

void add_point(std::vector<Point>& points, std::uint64_t offset, std::uint64_t index, const Key& key) {
  if (points.empty() || offset >= points.back().offset + INDEX_STRIDE) points.push_back({offset, index, key});
}

std::string encode_header(std::uint64_t prev) {
  std::string h(SEGMENT_HEADER_BYTES, '\0');
  std::memcpy(h.data(), SEGMENT_MAGIC, 8);
  put<std::uint32_t>(h.data() + 8, FORMAT_VERSION);
  put<std::uint64_t>(h.data() + 16, prev);
  put<std::uint64_t>(h.data() + 24, XXH3_64bits(h.data(), 24));
  return h;
}

// The previous segment's id, from a segment's header.
Result<std::uint64_t> decode_header(std::string_view h) {
  if (h.size() < SEGMENT_HEADER_BYTES) return Error("it is cut short inside its header (" + std::to_string(h.size()) + " bytes)");
  if (std::memcmp(h.data(), SEGMENT_MAGIC, 8) != 0) return Error("it is not a segment of an event log");
  if (get<std::uint64_t>(h.data() + 24) != XXH3_64bits(h.data(), 24)) return Error("its header is damaged");
  if (get<std::uint32_t>(h.data() + 8) != FORMAT_VERSION)
    return Error("it is of format version " + std::to_string(get<std::uint32_t>(h.data() + 8)) + ", not " +
                 std::to_string(FORMAT_VERSION));
  return get<std::uint64_t>(h.data() + 16);
}

std::string encode_summary(const Summary& s) {
  std::string out(56, '\0');
  std::memcpy(out.data(), SUMMARY_MAGIC, 8);
  put<std::uint32_t>(out.data() + 8, FORMAT_VERSION);
  put<std::uint32_t>(out.data() + 12, static_cast<std::uint32_t>(s.points.size()));
  put<std::uint64_t>(out.data() + 16, s.length);
  put<std::uint64_t>(out.data() + 24, s.entries);
  put<std::uint64_t>(out.data() + 32, s.first_ordinal);
  out.replace(40, 16, encode_key(s.last.run_max, s.last.seq));
  for (const Point& p : s.points) {
    char b[16];
    put<std::uint64_t>(b, p.offset);
    put<std::uint64_t>(b + 8, p.index);
    out.append(b, 16);
    out += encode_key(p.key.run_max, p.key.seq);
  }
  char sum[8];
  put<std::uint64_t>(sum, XXH3_64bits(out.data(), out.size()));
  out.append(sum, 8);
  return out;
}

std::optional<Summary> decode_summary(std::string_view b) {
  if (b.size() < 64 || std::memcmp(b.data(), SUMMARY_MAGIC, 8) != 0) return std::nullopt;
  if (get<std::uint64_t>(b.data() + b.size() - 8) != XXH3_64bits(b.data(), b.size() - 8)) return std::nullopt;
  if (get<std::uint32_t>(b.data() + 8) != FORMAT_VERSION) return std::nullopt;
  const std::uint32_t n = get<std::uint32_t>(b.data() + 12);
  if (b.size() != 64 + std::uint64_t{n} * 32) return std::nullopt;
  Summary s;
  s.length = get<std::uint64_t>(b.data() + 16);
  s.entries = get<std::uint64_t>(b.data() + 24);
  s.first_ordinal = get<std::uint64_t>(b.data() + 32);
  s.last = *decode_key(b.substr(40, 16));
  s.points.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const char* p = b.data() + 56 + std::size_t{i} * 32;
    s.points.push_back({get<std::uint64_t>(p), get<std::uint64_t>(p + 8), *decode_key({p + 16, 16})});
  }
  // The points must lie inside the segment, in order, and name entries that exist.
  std::uint64_t offset = 0, index = 0;
  for (std::size_t i = 0; i < s.points.size(); ++i) {
    const Point& p = s.points[i];
    if ((i == 0 && (p.offset != SEGMENT_HEADER_BYTES || p.index != 0)) ||
        (i > 0 && (p.offset <= offset || p.index <= index || p.key <= s.points[i - 1].key)) ||
        p.offset + RECORD_MIN_BYTES > s.length || p.index >= s.entries || s.last < p.key)
      return std::nullopt;
    offset = p.offset;
    index = p.index;
  }
  if (s.entries == 0 || s.points.empty()) return std::nullopt;
  return s;
}

// Reads the records of one segment file in order, from `offset` up to `end`, through a
// buffer of its own. The views it yields stay valid until the next call.
class RecordReader {
 public:
  enum class Got { record, end, incomplete, damaged, io_error };

  RecordReader(int fd, std::uint64_t offset, std::uint64_t end) : fd_(fd), offset_(offset), end_(end) {}

  std::uint64_t offset() const noexcept { return offset_; }
  const std::string& why() const noexcept { return why_; }

  // The next record into `out`. `incomplete`: the record runs past `end` (its header too,
  // perhaps); `damaged`: it fails its checksum. On either the reader stays where it was.
  Got next(RecordView& out) {
    if (offset_ >= end_) return Got::end;
    if (end_ - offset_ < RECORD_MIN_BYTES) {
      why_ = "an entry is cut short";
      return Got::incomplete;
    }
    if (Got g = fill(RECORD_HEADER_BYTES); g != Got::record) return g;
    const std::uint64_t size = record_size(view(RECORD_HEADER_BYTES));
    if (size > end_ - offset_) {
      why_ = "an entry is cut short";
      return Got::incomplete;
    }
    if (Got g = fill(size); g != Got::record) return g;
    auto rec = decode_record(view(size));
    if (!rec) {
      why_ = rec.error().message;
      return Got::damaged;
    }
    out = *rec;
    offset_ += size;
    return Got::record;
  }

 private:
  std::string_view view(std::uint64_t n) const {
    return std::string_view(buf_).substr(static_cast<std::size_t>(offset_ - buf_at_), static_cast<std::size_t>(n));
  }
  // Makes [offset_, offset_ + n) present in the buffer (n is within end_), reading ahead
  // up to INDEX_STRIDE. `record` when it did; a file that ends sooner than the log knows
  // (cut while the daemon ran) is damage, like any other.
  Got fill(std::uint64_t n) {
    if (offset_ >= buf_at_ && offset_ + n <= buf_at_ + buf_.size()) return Got::record;
    const std::uint64_t want = std::min(std::max(n, INDEX_STRIDE), end_ - offset_);
    buf_.resize(static_cast<std::size_t>(want));
    auto got = pread_full(fd_, buf_.data(), buf_.size(), offset_);
    if (!got) {
      buf_.clear();
      why_ = got.error().message;
      return Got::io_error;
    }
    buf_.resize(*got);
    buf_at_ = offset_;
    if (*got < n) {
      why_ = "the file ends before the entry does";
      return Got::damaged;
    }
    return Got::record;
  }

  int fd_;
  std::uint64_t offset_, end_;
  std::string buf_;
  std::uint64_t buf_at_ = 0;
  std::string why_;
};

// Scans a whole segment from its header on, checking every record, up to `end`.
struct Scan {
  Summary summary;
  RecordReader::Got stop = RecordReader::Got::end;
  std::string why;
};
Scan scan_segment(int fd, std::uint64_t end) {
  Scan s;
  RecordReader reader(fd, SEGMENT_HEADER_BYTES, end);
  RecordView rec;
  for (;;) {
    const std::uint64_t at = reader.offset();
    s.stop = reader.next(rec);
    if (s.stop != RecordReader::Got::record) break;
    if (s.summary.entries == 0) s.summary.first_ordinal = rec.ordinal;
    if (rec.ordinal != s.summary.first_ordinal + s.summary.entries || (s.summary.entries > 0 && rec.key <= s.summary.last)) {
      s.stop = RecordReader::Got::damaged;
      s.why = "an entry is out of order";
      s.summary.length = at;
      return s;
    }
    if (auto v = decode_value(rec.value); !v) {
      s.stop = RecordReader::Got::damaged;
      s.why = v.error().message;
      s.summary.length = at;
      return s;
    }
    add_point(s.summary.points, at, s.summary.entries, rec.key);
    ++s.summary.entries;
    s.summary.last = rec.key;
    s.summary.length = reader.offset();
  }
  s.why = reader.why();
  return s;
}

Error unreadable(const std::string& where, std::string why) { return Error::wrap(where + " is unreadable", Error(std::move(why))); }

}  // namespace

struct EventLog::Impl {
  std::string path;
  std::uint64_t segment_target = MAX_SEGMENT_BYTES;
  Fd lock;
  Fd active;  // the newest segment, for appending
  Fd synced;  // the file `synced`
  // Segments sealed since the last sync: synced, and their summaries written, by the next.
  struct Sealed {
    Fd fd;
    std::uint64_t id;
  };
  std::vector<Sealed> unsynced;

  mutable std::shared_mutex mu;  // segments and head: shared to read, exclusive to change
  std::deque<Segment> segments;  // oldest first; only the newest may have no entries
  // The oldest entry still in the log: in segments.front(), at this offset and index.
  std::uint64_t head_offset = SEGMENT_HEADER_BYTES;
  std::uint64_t head_index = 0;
  std::optional<Key> newest;  // the newest key ever appended (trimmed or not)
  std::atomic<std::uint64_t> events{0}, bytes{0};

  mutable std::mutex damage_mu;
  mutable log::RateLimit damage_limit{DAMAGE_RECORDS_PER_SECOND, std::chrono::seconds(1)};

  std::string file(std::uint64_t id, const char* ext) const { return path + "/" + segment_name(id, ext); }

  std::uint64_t head_ordinal() const { return segments.empty() ? 0 : segments.front().first_ordinal + head_index; }
  std::uint64_t end_ordinal() const {
    return segments.empty() ? 0 : segments.back().first_ordinal + segments.back().entries;
  }
  // Under the exclusive lock (or before readers exist).
  void publish_size() {
    std::uint64_t b = 0;
    for (const Segment& s : segments) b += s.length;
    bytes.store(b, std::memory_order_relaxed);
    events.store(end_ordinal() - head_ordinal(), std::memory_order_relaxed);
  }

  // A position in the log: segment (index into `segments`), offset and index within it.
  struct Pos {
    std::size_t seg = 0;
    std::uint64_t offset = SEGMENT_HEADER_BYTES;
    std::uint64_t index = 0;
  };
  Pos head() const { return {0, head_offset, head_index}; }
  std::uint64_t ordinal(const Pos& p) const { return segments[p.seg].first_ordinal + p.index; }

  // The index point at or before the first entry whose key is at least `key`, not before
  // the head (shared lock held). At the end of the newest segment when there is none.
  Pos locate(const Key& key) const {
    // The first segment holding an entry with a key at least `key`.
    auto it = std::partition_point(segments.begin(), segments.end(),
                                   [&](const Segment& s) { return s.entries > 0 && s.last < key; });
    if (it == segments.end() || it->entries == 0) {
      const Segment& last = segments.back();
      return {segments.size() - 1, last.length, last.entries};
    }
    const auto seg = static_cast<std::size_t>(it - segments.begin());
    auto pt = std::partition_point(it->points.begin(), it->points.end(), [&](const Point& p) { return p.key < key; });
    if (pt != it->points.begin()) --pt;
    Pos p{seg, pt->offset, pt->index};
    if (seg == 0 && p.offset < head_offset) p = head();
    return p;
  }

  // Moves `p` past damage to the next whole record before the next index point, or to that
  // point (or the segment's end) when there is none (shared lock held). A record whose
  // checksum matches at a wrong offset by chance has odds of 2^-64, and its ordinal must
  // lie between the two. Returns the entries passed over.
  std::uint64_t skip_damage(int fd, Pos& p) const {
    const Segment& s = segments[p.seg];
    auto pt = std::upper_bound(s.points.begin(), s.points.end(), p.offset,
                               [](std::uint64_t off, const Point& q) { return off < q.offset; });
    const std::uint64_t limit = pt != s.points.end() ? pt->offset : s.length;
    const std::uint64_t limit_index = pt != s.points.end() ? pt->index : s.entries;
    std::string span(static_cast<std::size_t>(limit - p.offset), '\0');
    if (auto got = pread_full(fd, span.data(), span.size(), p.offset)) {
      span.resize(*got);
      const std::string_view v(span);
      for (std::size_t o = 1; o + RECORD_MIN_BYTES <= v.size(); ++o) {
        const std::uint64_t size = record_size(v.substr(o));
        if (size > v.size() - o) continue;
        auto rec = decode_record(v.substr(o, static_cast<std::size_t>(size)));
        if (!rec || rec->ordinal <= s.first_ordinal + p.index || rec->ordinal >= s.first_ordinal + limit_index) continue;
        const std::uint64_t index = rec->ordinal - s.first_ordinal;
        const std::uint64_t skipped = index - p.index;
        p.offset += o;
        p.index = index;
        return skipped;
      }
    }
    const std::uint64_t skipped = limit_index - p.index;
    p.offset = limit;
    p.index = limit_index;
    return skipped;
  }

  void report_damage(const std::string& file, std::uint64_t offset, std::uint64_t skipped, const std::string& why) const {
    metrics::replay_entries_damaged_total().add(skipped);
    std::lock_guard lock(damage_mu);
    const log::RateLimit::Verdict v = damage_limit.admit(log::RateLimit::Clock::now());
    if (v.suppressed_before > 0)
      log::error(log::target::replay, "event log entries damaged, records suppressed", {{"suppressed", v.suppressed_before}});
    if (v.write)
      log::error(log::target::replay, "event log entry damaged, skipped",
                 {{"file", log::Disp{file}}, {"offset", offset}, {"skipped", skipped}, {"err", log::Disp{why}}});
  }
};

EventLog::EventLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventLog::~EventLog() = default;

const std::string& EventLog::path() const noexcept { return impl_->path; }

Result<std::unique_ptr<EventLog>> EventLog::open(const ReplayOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->path = options.path;
  impl->segment_target = std::clamp(options.max_bytes / 64, MIN_SEGMENT_BYTES, MAX_SEGMENT_BYTES);
  const std::string where = "event log at " + options.path;

  std::error_code made;
  std::filesystem::create_directories(options.path, made);
  if (made) return Error::wrap("cannot open the " + where, Error(made.message()));
  const std::string lock_path = options.path + "/tarnwheel.lock";
  impl->lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (impl->lock.fd < 0) return Error::wrap("cannot open the " + where, Error(errno_text()));
  if (::flock(impl->lock.fd, LOCK_EX | LOCK_NB) != 0)
    return Error::wrap("cannot open the " + where, Error("it is in use by another process"));

  // The files of the log.
  std::vector<std::uint64_t> ids;
  {
    DIR* dir = ::opendir(options.path.c_str());
    if (!dir) return Error::wrap("cannot open the " + where, Error(errno_text()));
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (auto id = segment_id(name)) ids.push_back(*id);
      if (name == "data.mdb") {
        ::closedir(dir);
        return unreadable(where, "it holds an event log of an earlier version (data.mdb), which this version "
                                 "does not read: move the directory aside to start a new log");
      }
    }
    ::closedir(dir);
  }
  std::sort(ids.begin(), ids.end());

  // How far the newest segment was synced. Missing: nothing was synced yet.
  std::uint64_t synced_id = NO_SEGMENT, synced_length = 0;
  const std::string synced_path = options.path + "/synced";
  {
    Fd f(::open(synced_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd >= 0) {
      char b[SYNCED_BYTES];
      auto got = pread_full(f.fd, b, sizeof b, 0);
      if (!got) return unreadable(where, "synced: " + got.error().message);
      // Empty: made, and the process ended before the first record went in.
      if (*got == 0) {
      } else if (*got != SYNCED_BYTES || std::memcmp(b, SYNCED_MAGIC, 8) != 0 ||
          get<std::uint64_t>(b + 24) != XXH3_64bits(b, 24))
        return unreadable(where, "synced: the file is damaged");
      else {
        synced_id = get<std::uint64_t>(b + 8);
        synced_length = get<std::uint64_t>(b + 16);
        if (ids.empty() || synced_id > ids.back())
          return unreadable(where, "segment " + segment_name(synced_id, "seg") + ", synced to disk, is missing");
      }
    } else if (errno != ENOENT) {
      return unreadable(where, "synced: " + errno_text());
    }
  }

  for (std::size_t i = 0; i < ids.size(); ++i) {
    const bool newest = i + 1 == ids.size();
    const std::string name = segment_name(ids[i], "seg");
    const std::string file = impl->file(ids[i], "seg");
    Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return unreadable(where, name + ": " + errno_text());
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return unreadable(where, name + ": " + errno_text());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // What was synced of this segment must be there: all of it when a later segment
    // exists (it was synced when it was sealed).
    const std::uint64_t must_hold = !newest ? SEGMENT_HEADER_BYTES : ids[i] == synced_id ? synced_length : 0;
    if (size < must_hold)
      return unreadable(where, name + " is " + std::to_string(size) + " bytes, shorter than the " +
                                   std::to_string(must_hold) + " bytes synced to disk");

    char hb[SEGMENT_HEADER_BYTES];
    auto got = pread_full(f.fd, hb, sizeof hb, 0);
    if (!got) return unreadable(where, name + ": " + got.error().message);
    auto prev = decode_header({hb, *got});
    if (!prev) {
      if (newest && *got < SEGMENT_HEADER_BYTES && must_hold == 0) {
        // Made, and the process or the machine ended before its header was written.
        log::warn(log::target::replay, "event log: removed a segment left without its header",
                  {{"file", log::Disp{name}}, {"bytes", size}});
        if (::unlink(file.c_str()) != 0) return unreadable(where, name + ": " + errno_text());
        ids.pop_back();
        break;
      }
      return unreadable(where, name + ": " + prev.error().message);
    }
    if (i > 0 && *prev != ids[i - 1])
      return unreadable(where, "the segment before " + name + " (" + segment_name(*prev, "seg") + ") is missing");

    Summary summary;
    std::optional<Summary> stored;
    if (!newest) {
      Fd sf(::open(impl->file(ids[i], "idx").c_str(), O_RDONLY | O_CLOEXEC));
      if (sf.fd >= 0) {
        struct stat sst{};
        if (::fstat(sf.fd, &sst) == 0 && sst.st_size < (std::int64_t{1} << 30)) {
          std::string b(static_cast<std::size_t>(sst.st_size), '\0');
          if (auto r = pread_full(sf.fd, b.data(), b.size(), 0); r && *r == b.size()) stored = decode_summary(b);
        }
      }
    }
    if (stored) {
      // The summary was written by the first sync after the segment was sealed, once the
      // segment itself was synced.
      if (stored->length != size)
        return unreadable(where, name + " is " + std::to_string(size) + " bytes, its summary says " +
                                     std::to_string(stored->length));
      summary = std::move(*stored);
    } else {
      // The newest segment, or a sealed one whose summary is missing or damaged: every
      // entry is read and checked.
      Scan scan = scan_segment(f.fd, size);
      if (scan.stop == RecordReader::Got::io_error) return unreadable(where, name + ": " + scan.why);
      if (scan.stop != RecordReader::Got::end) {
        const std::uint64_t at = scan.summary.length;
        // An entry being written when the process or the machine ended: only ever at the
        // end of the newest segment, past what was synced.
        if (!newest || at < must_hold)
          return unreadable(where, name + ": " + scan.why + " at offset " + std::to_string(at));
        Fd w(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        if (w.fd < 0 || ::ftruncate(w.fd, static_cast<off_t>(at)) != 0) return unreadable(where, name + ": " + errno_text());
        log::warn(log::target::replay, "event log: cut off an entry left incomplete at its end",
                  {{"file", log::Disp{name}}, {"offset", at}, {"bytes", size - at}, {"err", log::Disp{scan.why}}});
      } else if (!newest) {
        log::warn(log::target::replay, "event log: a segment's summary was missing or damaged, rebuilt it",
                  {{"file", log::Disp{name}}});
        (void)write_file_synced(impl->file(ids[i], "idx"), encode_summary(scan.summary));
      }
      summary = std::move(scan.summary);
    }
    if (summary.entries == 0) {
      if (!newest) return unreadable(where, name + " holds no entry");
      // Nothing survived of the newest segment: appending starts a new one.
      if (::unlink(file.c_str()) != 0) return unreadable(where, name + ": " + errno_text());
      ids.pop_back();
      break;
    }
    if (impl->newest && summary.points.front().key <= *impl->newest)
      return unreadable(where, name + " begins before the segment it follows ends");
    if (!impl->segments.empty() && summary.first_ordinal != impl->end_ordinal())
      return unreadable(where, "entries " + std::to_string(impl->end_ordinal()) + " to " +
                                   std::to_string(summary.first_ordinal) + " before " + name + " are missing");

    Segment seg;
    seg.id = ids[i];
    seg.first_ordinal = summary.first_ordinal;
    seg.entries = summary.entries;
    seg.length = summary.length;
    seg.last = summary.last;
    seg.points = std::move(summary.points);
    impl->newest = seg.last;
    impl->segments.push_back(std::move(seg));
  }
  for (std::uint64_t id : ids) ::unlink(impl->file(id, "idx.tmp").c_str());
  // The newest segment is appended to again: a summary left from when it was sealed once
  // (its successor then lost) would be stale.
  if (!impl->segments.empty()) ::unlink(impl->file(impl->segments.back().id, "idx").c_str());

  std::unique_ptr<EventLog> log(new EventLog(std::move(impl)));
  Impl& m = *log->impl_;
  m.publish_size();
  if (!m.segments.empty()) {
    m.active = Fd(::open(m.file(m.segments.back().id, "seg").c_str(), O_WRONLY | O_CLOEXEC));
    if (m.active.fd < 0) return unreadable(where, errno_text());
  }
  // What this start found (a cut included) is what later starts hold the log to.
  if (auto r = log->sync(); !r) return Error::wrap("cannot open the " + where, std::move(r).error());
  sync_directory(m.path);
  return log;
}

Result<void> EventLog::append(std::span<const PendingEntry> entries, std::size_t* appended) {
  if (appended) *appended = 0;
  if (entries.empty()) return {};
  Impl& m = *impl_;
  // Keys are checked before anything is written: the log's order is its index.
  std::optional<Key> prev = m.newest;
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (const PendingEntry& e : entries) {
    auto k = decode_key(e.key);
    if (!k) return Error("event log append: a key of the wrong size");
    if (prev && *k <= *prev) return Error("event log append: a key not after the log's newest");
    if (e.value.size() > std::numeric_limits<std::uint32_t>::max()) return Error("event log append: an entry too large");
    keys.push_back(*k);
    prev = *k;
  }

  // Segment by segment: a batch that fills one goes on in the next, so that no file passes
  // the target by more than one entry (and the size cap can always be met).
  std::size_t done = 0;
  auto failed = [&](std::string why) {
    if (appended) *appended = done;
    return Error("event log append: " + std::move(why));
  };
  while (done < entries.size()) {
    if (m.segments.empty() || m.segments.back().length >= m.segment_target) {
      // Seal the newest segment and start the next. Why the sealed one is synced by the next
      // sync() and not here: with a small cap segments are small, and three syncs per
      // segment held the writer back long enough for the hub to lap it under bursts.
      std::uint64_t prev_id = NO_SEGMENT;
      if (!m.segments.empty()) {
        const Segment& last = m.segments.back();
        prev_id = last.id;
        m.unsynced.push_back({std::move(m.active), last.id});
      }
      const std::string file = m.file(keys[done].seq, "seg");
      Fd f(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (f.fd < 0) return failed(file + ": " + errno_text());
      if (auto r = pwrite_full(f.fd, encode_header(prev_id), 0); !r) {
        ::unlink(file.c_str());
        return failed(r.error().message);
      }
      Segment seg;
      seg.id = keys[done].seq;
      seg.first_ordinal = m.end_ordinal();
      std::unique_lock lock(m.mu);
      m.segments.push_back(std::move(seg));
      m.active = std::move(f);
    }

    Segment& seg = m.segments.back();
    std::string buf;
    std::vector<Point> points;
    std::uint64_t index = seg.entries;
    const std::uint64_t last_point = seg.points.empty() ? 0 : seg.points.back().offset;
    std::size_t i = done;
    for (; i < entries.size() && (i == done || seg.length + buf.size() < m.segment_target); ++i) {
      const std::uint64_t at = seg.length + buf.size();
      if ((seg.points.empty() && points.empty()) ||
          at >= (points.empty() ? last_point : points.back().offset) + INDEX_STRIDE)
        points.push_back({at, index, keys[i]});
      append_record(buf, seg.first_ordinal + index, entries[i].key, entries[i].value);
      ++index;
    }
    if (auto r = pwrite_full(m.active.fd, buf, seg.length); !r) {
      // A part written (the disk filled) is taken back, so that the file stays whole.
      (void)::ftruncate(m.active.fd, static_cast<off_t>(seg.length));
      return failed(r.error().message);
    }
    {
      std::unique_lock lock(m.mu);
      seg.length += buf.size();
      seg.entries = index;
      seg.last = keys[i - 1];
      seg.points.insert(seg.points.end(), points.begin(), points.end());
      m.newest = keys[i - 1];
      m.publish_size();
    }
    done = i;
  }
  if (appended) *appended = done;
  return {};
}

Result<std::uint64_t> EventLog::trim(std::int64_t min_run_max, std::uint64_t max_bytes) {
  Impl& m = *impl_;
  std::vector<std::string> gone;
  std::uint64_t removed = 0;
  {
    std::unique_lock lock(m.mu);
    if (m.segments.empty()) return std::uint64_t{0};
    const std::uint64_t before = m.head_ordinal();
    // By age: the head moves to the first entry whose key reaches the bound.
    if (m.events.load(std::memory_order_relaxed) > 0) {
      const Key bound{min_run_max, 0};
      Impl::Pos p = m.locate(bound);
      Fd f;
      std::uint64_t fd_of = NO_SEGMENT;
      for (;;) {
        const Segment& s = m.segments[p.seg];
        if (p.offset >= s.length) {
          if (p.seg + 1 == m.segments.size()) break;
          p = {p.seg + 1, SEGMENT_HEADER_BYTES, 0};
          continue;
        }
        if (s.last < bound) {  // the whole segment goes
          p = {p.seg, s.length, s.entries};
          continue;
        }
        if (fd_of != s.id) {
          f = Fd(::open(m.file(s.id, "seg").c_str(), O_RDONLY | O_CLOEXEC));
          fd_of = s.id;
          if (f.fd < 0) return Error("event log trim: " + errno_text());
        }
        RecordReader reader(f.fd, p.offset, s.length);
        RecordView rec;
        bool found = false;
        for (;;) {
          const RecordReader::Got got = reader.next(rec);
          if (got == RecordReader::Got::record) {
            if (!(rec.key < bound)) {
              found = true;
              break;
            }
            p.offset = reader.offset();
            ++p.index;
          } else if (got == RecordReader::Got::end) {
            break;
          } else {
            m.skip_damage(f.fd, p);  // a damaged entry goes when the entries around it do
            break;
          }
        }
        if (found) break;
      }
      if (m.ordinal(p) > before) {
        while (p.seg > 0) {
          gone.push_back(m.file(m.segments.front().id, "seg"));
          m.segments.pop_front();
          --p.seg;
        }
        m.head_offset = p.offset;
        m.head_index = p.index;
      }
    }
    // By size: the oldest files go, never the newest.
    std::uint64_t bytes = 0;
    for (const Segment& s : m.segments) bytes += s.length;
    while (bytes > max_bytes && m.segments.size() > 1) {
      bytes -= m.segments.front().length;
      gone.push_back(m.file(m.segments.front().id, "seg"));
      m.segments.pop_front();
      m.head_offset = SEGMENT_HEADER_BYTES;
      m.head_index = 0;
    }
    // A head at the end of a segment that has a successor moves into it.
    while (m.segments.size() > 1 && m.head_index == m.segments.front().entries) {
      gone.push_back(m.file(m.segments.front().id, "seg"));
      m.segments.pop_front();
      m.head_offset = SEGMENT_HEADER_BYTES;
      m.head_index = 0;
    }
    removed = m.head_ordinal() - before;
    m.publish_size();
  }
  for (const std::string& seg : gone) {
    ::unlink(seg.c_str());
    ::unlink((seg.substr(0, seg.size() - 3) + "idx").c_str());
  }
  return removed;
}

Result<void> EventLog::sync() {
  Impl& m = *impl_;
  if (m.segments.empty()) return {};
  // Sealed segments first, each before its summary: a summary never claims what the disk
  // may not hold. Those already trimmed away are skipped.
  for (const Impl::Sealed& sealed : m.unsynced) {
    auto seg = std::partition_point(m.segments.begin(), m.segments.end(),
                                    [&](const Segment& x) { return x.id < sealed.id; });
    if (seg == m.segments.end() || seg->id != sealed.id) continue;  // trimmed meanwhile
    if (::fdatasync(sealed.fd.fd) != 0) return Error("event log sync: " + errno_text());
    Summary sum{seg->length, seg->entries, seg->first_ordinal, seg->last, seg->points};
    if (auto r = write_file_synced(m.file(seg->id, "idx"), encode_summary(sum)); !r)
      return Error("event log sync: " + r.error().message);
  }
  if (!m.unsynced.empty()) sync_directory(m.path);
  m.unsynced.clear();
  if (::fdatasync(m.active.fd) != 0) return Error("event log sync: " + errno_text());
  if (m.synced.fd < 0) {
    m.synced = Fd(::open((m.path + "/synced").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (m.synced.fd < 0) return Error("event log sync: synced: " + errno_text());
    sync_directory(m.path);
  }
  char b[SYNCED_BYTES] = {};
  std::memcpy(b, SYNCED_MAGIC, 8);
  put<std::uint64_t>(b + 8, m.segments.back().id);
  put<std::uint64_t>(b + 16, m.segments.back().length);
  put<std::uint64_t>(b + 24, XXH3_64bits(b, 24));
  if (auto r = pwrite_full(m.synced.fd, {b, sizeof b}, 0); !r) return Error("event log sync: synced: " + r.error().message);
  if (::fdatasync(m.synced.fd) != 0) return Error("event log sync: synced: " + errno_text());
  return {};
}

EventLog::Size EventLog::size() const {
  return {impl_->events.load(std::memory_order_relaxed), impl_->bytes.load(std::memory_order_relaxed)};
}

Result<LogStats> EventLog::stats() const {
  const Impl& m = *impl_;
  std::shared_lock lock(m.mu);
  LogStats s;
  s.events = m.events.load(std::memory_order_relaxed);
  s.bytes = m.bytes.load(std::memory_order_relaxed);
  s.last = m.newest;
  if (s.events == 0) return s;
  const Segment& front = m.segments.front();
  Fd f(::open(m.file(front.id, "seg").c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return Error("event log stats: " + errno_text());
  RecordReader reader(f.fd, m.head_offset, front.length);
  RecordView rec;
  if (reader.next(rec) == RecordReader::Got::record) {
    if (auto v = decode_value(rec.value)) s.oldest_time_us = v->time_us;
  }
  return s;
}

namespace {

// What a read leaves in `from` besides the key: where the next entry lies and which it is.
constexpr std::size_t FROM_BYTES = KEY_BYTES + 24;

}  // namespace

Result<ReadEnd> EventLog::read(std::string& from, std::size_t max_entries, std::size_t max_bytes,
                               const std::function<void(const Key&, std::string_view)>& visit) const {
  const Impl& m = *impl_;
  if (from.size() != KEY_BYTES && from.size() != FROM_BYTES) return Error("event log read: a position of the wrong size");
  Key key = *decode_key(std::string_view(from).substr(0, KEY_BYTES));
  ReadEnd end;
  std::shared_lock lock(m.mu);
  if (m.segments.empty()) {
    end.at_end = true;
    return end;
  }

  Impl::Pos p;
  bool placed = false;
  if (from.size() == FROM_BYTES) {
    const std::uint64_t id = get<std::uint64_t>(from.data() + 16);
    const std::uint64_t offset = get<std::uint64_t>(from.data() + 24);
    const std::uint64_t ordinal = get<std::uint64_t>(from.data() + 32);
    const std::uint64_t head = m.head_ordinal();
    if (ordinal < head) {
      end.trimmed = head - ordinal;  // removed under the reader since its last read
      p = m.head();
      placed = true;
    } else {
      auto it = std::partition_point(m.segments.begin(), m.segments.end(), [&](const Segment& s) { return s.id < id; });
      if (it != m.segments.end() && it->id == id && offset <= it->length && ordinal >= it->first_ordinal &&
          ordinal - it->first_ordinal <= it->entries) {
        p = {static_cast<std::size_t>(it - m.segments.begin()), offset, ordinal - it->first_ordinal};
        placed = true;
      }
    }
  }
  if (!placed) p = m.locate(key);

  Fd f;
  std::uint64_t fd_of = NO_SEGMENT;
  std::size_t bytes = 0;
  std::optional<Key> visited_last;
  bool stop = false;
  while (!stop) {
    const Segment& s = m.segments[p.seg];
    if (p.offset >= s.length) {
      if (p.seg + 1 == m.segments.size()) {
        end.at_end = true;
        end.last_in_log = m.newest;
        break;
      }
      p = {p.seg + 1, SEGMENT_HEADER_BYTES, 0};
      continue;
    }
    if (fd_of != s.id) {
      f = Fd(::open(m.file(s.id, "seg").c_str(), O_RDONLY | O_CLOEXEC));
      fd_of = s.id;
      if (f.fd < 0) {
        // The file went from under the log: its entries are damage like any other.
        const std::uint64_t skipped = s.entries - p.index;
        m.report_damage(segment_name(s.id, "seg"), p.offset, skipped, errno_text());
        end.damaged += skipped;
        p = {p.seg, s.length, s.entries};
        continue;
      }
    }
    RecordReader reader(f.fd, p.offset, s.length);
    RecordView rec;
    for (;;) {
      if (end.visited == max_entries || bytes >= max_bytes) {
        stop = true;
        break;
      }
      const RecordReader::Got got = reader.next(rec);
      if (got == RecordReader::Got::end) {
        p.offset = s.length;
        break;
      }
      if (got == RecordReader::Got::io_error) return Error("event log read: " + segment_name(s.id, "seg") + ": " + reader.why());
      // A whole record, but not the one the index puts here, is damage too.
      const bool misplaced = got == RecordReader::Got::record && rec.ordinal != s.first_ordinal + p.index;
      if (got != RecordReader::Got::record || misplaced) {
        const std::uint64_t at = p.offset;
        const std::uint64_t skipped = m.skip_damage(f.fd, p);
        m.report_damage(segment_name(s.id, "seg"), at, skipped, misplaced ? "an entry out of place" : reader.why());
        end.damaged += skipped;
        break;  // a new reader at the next point
      }
      p.offset = reader.offset();
      ++p.index;
      if (rec.key < key) continue;  // before the cursor, from a seek's index point
      visit(rec.key, rec.value);
      visited_last = rec.key;
      ++end.visited;
      bytes += rec.value.size();
    }
  }
  if (visited_last) key = {visited_last->run_max, visited_last->seq + 1};
  from = encode_key(key.run_max, key.seq);
  from.resize(FROM_BYTES);
  put<std::uint64_t>(from.data() + 16, m.segments[p.seg].id);
  put<std::uint64_t>(from.data() + 24, p.offset);
  put<std::uint64_t>(from.data() + 32, m.ordinal(p));
  return end;
}

}  // namespace tarnwheel::replay
