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
// The files and their layouts are in format.hpp. The directory itself is locked (flock on
// a descriptor of it), so that no file anyone can remove holds the lock.
//
// Trust: open() reads every header and summary and the whole newest segment, and keeps
// the longest stretch of segments that is whole (each following the one before it, its
// entries numbered on from that one's); everything else is set aside, never deleted, so a
// start never needs a person. What lies past the last sync may be lost to a power loss in
// any order (a new segment's name may survive while the sealed one's tail does not): it is
// cut off quietly, with a WARN. Sealed segments are checked entry by entry as they are
// read: damage is passed over to the next whole record (found by its checksum, since a
// damaged length cannot be trusted), and the ordinals on both sides of it say exactly how
// many entries it cost.
#include "replay/event_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "logging.hpp"
#include "metrics.hpp"
#include "replay/format.hpp"

namespace tarnwheel::replay {
namespace {

using format::NO_SEGMENT;
using format::Point;
using format::SEGMENT_HEADER_BYTES;
using format::segment_name;
using format::Summary;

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
// The folder inside the log directory that starts move what they set aside into.
constexpr const char* SET_ASIDE_DIR = "damaged";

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


struct Segment {
  std::uint64_t id = 0;             // its file's name: the sequence of its first entry
  std::uint64_t first_ordinal = 0;  // of its first entry: the log's entries are numbered from its first
  std::uint64_t entries = 0;
  std::uint64_t length = SEGMENT_HEADER_BYTES;  // whole records end here
  Key last;                                     // when entries > 0
  std::vector<Point> points;                    // the first entry, then one at least every INDEX_STRIDE
};

void add_point(std::vector<Point>& points, std::uint64_t offset, std::uint64_t index, const Key& key) {
  if (points.empty() || offset >= points.back().offset + INDEX_STRIDE) points.push_back({offset, index, key});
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
    return {buf_.get() + (offset_ - buf_at_), static_cast<std::size_t>(n)};
  }
  // Makes [offset_, offset_ + n) present in the buffer (n is within end_), reading ahead
  // up to INDEX_STRIDE. `record` when it did; a file that ends sooner than the log knows
  // (cut while the daemon ran) is damage, like any other.
  Got fill(std::uint64_t n) {
    if (offset_ >= buf_at_ && offset_ + n <= buf_at_ + held_) return Got::record;
    const auto want = static_cast<std::size_t>(std::min(std::max(n, INDEX_STRIDE), end_ - offset_));
    if (want > capacity_) {  // not zeroed: pread fills what is used
      buf_ = std::make_unique_for_overwrite<char[]>(want);
      capacity_ = want;
    }
    held_ = 0;
    auto got = pread_full(fd_, buf_.get(), want, offset_);
    if (!got) {
      why_ = got.error().message;
      return Got::io_error;
    }
    held_ = *got;
    buf_at_ = offset_;
    if (*got < n) {
      why_ = "the file ends before the entry does";
      return Got::damaged;
    }
    return Got::record;
  }

  int fd_;
  std::uint64_t offset_, end_;
  std::unique_ptr<char[]> buf_;  // capacity_ bytes; [buf_at_, buf_at_ + held_) of the file
  std::size_t capacity_ = 0, held_ = 0;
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

// The whole records in (from, end) of a file whose records stop being whole at `from`:
// what cutting the file there would take. A record is recognised by its checksum at any
// offset, since the length in front of damage cannot be trusted.
std::uint64_t whole_records_after(int fd, std::uint64_t from, std::uint64_t end) {
  if (end <= from + RECORD_MIN_BYTES) return 0;
  std::string buf(static_cast<std::size_t>(end - from), '\0');
  auto got = pread_full(fd, buf.data(), buf.size(), from);
  if (!got) return 0;
  buf.resize(*got);
  const std::string_view v(buf);
  std::uint64_t n = 0;
  std::size_t o = 1;
  while (o + RECORD_MIN_BYTES <= v.size()) {
    const std::uint64_t size = record_size(v.substr(o));
    if (size <= v.size() - o && decode_record(v.substr(o, static_cast<std::size_t>(size)))) {
      ++n;
      o += static_cast<std::size_t>(size);
    } else {
      ++o;
    }
  }
  return n;
}

// ---- The steps of opening a log, shared by open() (which then acts) and inspect() ----

constexpr std::string_view REMEDY_ACCESS = "make the directory and its files readable and writable by the daemon's user";
constexpr std::string_view REMEDY_DAMAGE =
    "with [replay] on_damage = \"set_aside\" (the default) a start keeps the longest whole stretch of the log and "
    "moves the rest into damaged/ inside the directory; or move the directory aside to start a new log";

// Why a start stops: the file, the cause and the remedy.
Error refusal(const std::string& path, const std::string& cause, std::string_view remedy) {
  std::string c = cause;
  if (!remedy.empty()) c += std::string(": ") + std::string(remedy);
  return Error::wrap("event log at " + path + " is unreadable", Error(std::move(c)));
}

// Makes `path` and its missing parents (when `create`), or judges that they could be made.
// Returns whether the directory was there already. Errors name the part of the path that
// is in the way or could not be made.
Result<bool> prepare_directory(const std::string& path, bool create) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec).lexically_normal();
  if (ec) return Error(path + ": " + ec.message());
  fs::path at;
  bool existed = true;
  for (const fs::path& part : full) {
    if (part.empty()) continue;
    at /= part;
    struct stat st{};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error(at.string() + " is in the way: it is not a directory");
      continue;
    }
    if (errno != ENOENT) return Error(at.string() + ": " + errno_text());
    existed = false;
    if (::lstat(at.c_str(), &st) == 0)
      return Error("cannot create " + at.string() + ": it is a symbolic link to a path that does not exist");
    if (create) {
      if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST)
        return Error("cannot create " + at.string() + ": " + errno_text());
      continue;
    }
    const std::string parent = at.parent_path().string();
    struct statvfs vfs{};
    if (::statvfs(parent.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
      return Error("cannot create " + at.string() + ": " + parent + " is on a read-only file system");
    if (parent == "/proc" || parent.starts_with("/proc/") || parent == "/sys" || parent.starts_with("/sys/"))
      return Error("cannot create " + at.string() + ": " + parent + " is a kernel interface, not a place for files");
    if (::access(parent.c_str(), W_OK | X_OK) != 0)
      return Error("cannot create " + at.string() + ": " + parent + ": " + errno_text());
    return false;  // the rest would be made under it
  }
  return existed;
}

// The lock on the directory itself: a descriptor of it, flocked. Nothing can be removed
// from under it, unlike a lock file.
Result<Fd> lock_directory(const std::string& path, bool exclusive) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return Error(path + ": " + errno_text());
  if (::flock(dir.fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return Error("it is in use by another process (a daemon on the same [replay] path): stop that one, or give "
                   "this one a path of its own");
    return Error(path + ": " + errno_text());
  }
  return dir;
}

struct Listing {
  std::vector<std::uint64_t> ids;  // of the segment files, ascending
  bool earlier_version = false;    // an LMDB log of an earlier version is there
};

Result<Listing> list_directory(const std::string& path) {
  Listing l;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Error(path + ": " + errno_text());
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (auto id = format::segment_id(name)) l.ids.push_back(*id);
    if (name == "data.mdb") l.earlier_version = true;
  }
  ::closedir(dir);
  std::sort(l.ids.begin(), l.ids.end());
  return l;
}

// The `synced` record: how far the newest segment was synced.
struct SyncedState {
  std::optional<format::SyncedPoint> point;  // none: missing (nothing synced yet), or damaged
  bool damaged = false;
};

Result<SyncedState> read_synced(const std::string& path) {
  SyncedState s;
  Fd f(::open((path + "/synced").c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return s;
    return Error("synced: " + errno_text());
  }
  char b[format::SYNCED_BYTES + 1];
  auto got = pread_full(f.fd, b, sizeof b, 0);
  if (!got) return Error("synced: " + got.error().message);
  if (*got == 0) return s;  // made, and the process ended before the first record went in
  s.point = format::decode_synced({b, *got});
  s.damaged = !s.point;
  return s;
}

// One segment file as a start finds it.
struct Loaded {
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> prev;  // from its header; none when the header is not whole
  std::string bad_header;             // why, when not
  Summary summary;                    // its whole records, from its first
  bool stored_summary = false;        // read from its .idx, which matched the file
  bool whole = false;                 // its whole records end where the file does
  std::string stop_why;               // when not whole: why they end there
  std::uint64_t whole_after = 0;      // whole records past where they end
};

// Reads one segment's header, and its summary (`sealed`) or else every record. Fails only
// when the file cannot be read.
Result<Loaded> load_segment(const std::string& path, std::uint64_t id, bool sealed) {
  const std::string name = segment_name(id, "seg");
  Loaded l;
  l.id = id;
  Fd f(::open((path + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return Error(name + ": " + errno_text());
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return Error(name + ": " + errno_text());
  l.size = static_cast<std::uint64_t>(st.st_size);
  char hb[SEGMENT_HEADER_BYTES];
  auto got = pread_full(f.fd, hb, sizeof hb, 0);
  if (!got) return Error(name + ": " + got.error().message);
  auto prev = format::decode_header({hb, *got});
  if (!prev) {
    l.bad_header = prev.error().message;
    l.whole_after = whole_records_after(f.fd, 0, l.size);
    return l;
  }
  l.prev = *prev;
  std::string summary_says;
  if (sealed) {
    Fd sf(::open((path + "/" + segment_name(id, "idx")).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sst{};
    if (sf.fd >= 0 && ::fstat(sf.fd, &sst) == 0 && sst.st_size < (std::int64_t{1} << 30)) {
      std::string b(static_cast<std::size_t>(sst.st_size), '\0');
      if (auto r = pread_full(sf.fd, b.data(), b.size(), 0); r && *r == b.size()) {
        if (auto stored = format::decode_summary(b)) {
          // Written by the first sync after the segment was sealed, once it was synced.
          if (stored->length == l.size) {
            l.summary = std::move(*stored);
            l.stored_summary = l.whole = true;
            return l;
          }
          summary_says = " (the file is " + std::to_string(l.size) + " bytes, its summary says " +
                         std::to_string(stored->length) + ")";
        }
      }
    }
  }
  Scan scan = scan_segment(f.fd, l.size);
  if (scan.stop == RecordReader::Got::io_error) return Error(name + ": " + scan.why);
  l.summary = std::move(scan.summary);
  l.whole = scan.stop == RecordReader::Got::end;
  if (!l.whole) {
    l.stop_why = scan.why + summary_says;
    l.whole_after = whole_records_after(f.fd, l.summary.length, l.size);
  }
  return l;
}

// Something a start cuts off or sets aside.
struct Finding {
  bool damage = false;        // of what was synced (ERROR, counted); else of what never was (WARN)
  std::string file;           // name inside the log directory
  std::uint64_t offset = 0;   // where what goes begins
  std::uint64_t bytes = 0;    // how much goes
  std::string cause;
  std::uint64_t entries = 0;  // whole entries in what goes
  enum class Act { set_aside, cut, copy_and_cut, remove } act = Act::set_aside;
  bool primary = true;  // the damage itself, not a whole file that goes because of it

  std::string describe() const {
    std::string s = file + ": " + cause + " at offset " + std::to_string(offset);
    switch (act) {
      case Act::set_aside: s += ": the file is set aside"; break;
      case Act::cut: s += ": the file is cut there"; break;
      case Act::copy_and_cut: s += ": the file is cut there, a copy set aside"; break;
      case Act::remove: s += ": the file is removed"; break;
    }
    return s + " (" + std::to_string(entries) + " whole entries, " + std::to_string(bytes) + " bytes" +
           (damage ? ", written before the last sync)" : ", written after the last sync)");
  }
};

// What a start keeps of the log, and what it does with the rest.
struct Plan {
  std::vector<Loaded> kept;  // the longest whole stretch, oldest first; only its newest may be cut
  std::vector<Finding> findings;
  // The damage a strict start names: the first that is damage itself, else the first.
  const Finding* first_damage() const {
    const Finding* first = nullptr;
    for (const Finding& f : findings) {
      if (!f.damage) continue;
      if (f.primary) return &f;
      if (!first) first = &f;
    }
    return first;
  }
};

// Reads the log (steps: list, read what was synced, load every segment) and decides what
// a start keeps: the longest stretch of segments each following the one before it (its
// header names it, its entries are numbered on from its, its keys come after its), every
// one whole but the newest, whose whole records are kept. A stretch that begins past the
// last sync is kept only when nothing else is. Reads only.
Result<Plan> plan_open(const std::string& path, const Listing& listing, const SyncedState& synced) {
  Plan plan;
  const std::vector<std::uint64_t>& ids = listing.ids;
  // How many bytes of a segment were synced: all of those before the one `synced` names
  // (they were synced when sealed), and with no record (none yet, or damaged) all but the
  // newest file.
  auto synced_bytes = [&](std::uint64_t id) -> std::uint64_t {
    if (synced.point) return id < synced.point->id ? ~std::uint64_t{0} : id == synced.point->id ? synced.point->length : 0;
    return ids.empty() || id < ids.back() ? ~std::uint64_t{0} : 0;
  };
  if (synced.damaged)
    plan.findings.push_back({true, "synced", 0, format::SYNCED_BYTES, "the record is damaged", 0, Finding::Act::set_aside, true});
  if (synced.point && !std::binary_search(ids.begin(), ids.end(), synced.point->id))
    plan.findings.push_back({true, segment_name(synced.point->id, "seg"), 0, synced.point->length,
                             "the segment, synced to disk, is missing", 0, Finding::Act::set_aside, true});

  std::vector<Loaded> loaded;
  loaded.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto l = load_segment(path, ids[i], i + 1 < ids.size());
    if (!l) return std::move(l).error();
    loaded.push_back(std::move(*l));
  }

  // Stretches, by index into `loaded`, with why each begins where it does.
  struct Stretch {
    std::vector<std::size_t> members;
    std::uint64_t entries = 0;
    bool synced = false;  // its first segment holds something synced
  };
  std::vector<Stretch> stretches;
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    const Loaded& s = loaded[i];
    if (!s.prev || s.summary.entries == 0) continue;
    Stretch* joined = nullptr;
    for (Stretch& st : stretches) {
      const Loaded& t = loaded[st.members.back()];
      if (t.whole && *s.prev == t.id && s.summary.first_ordinal == t.summary.first_ordinal + t.summary.entries &&
          t.summary.last < s.summary.points.front().key) {
        joined = &st;
        break;
      }
    }
    if (!joined) {
      stretches.push_back({});
      joined = &stretches.back();
      joined->synced = synced_bytes(s.id) > SEGMENT_HEADER_BYTES;
    }
    joined->members.push_back(i);
    joined->entries += s.summary.entries;
  }
  const Stretch* best = nullptr;
  for (const Stretch& st : stretches) {
    const auto rank = [](const Stretch& x) { return std::make_tuple(x.synced, x.entries, x.members.back()); };
    if (!best || rank(st) > rank(*best)) best = &st;
  }
  // Whether segment i begins a stretch of its own, and why it does not continue the log.
  std::vector<bool> first_of_stretch(loaded.size(), false);
  for (const Stretch& st : stretches) first_of_stretch[st.members.front()] = true;
  auto begins_apart = [&](std::size_t i) { return first_of_stretch[i] && i > 0; };
  auto why_apart = [&](std::size_t i) -> std::string {
    const Loaded& l = loaded[i];
    if (*l.prev == NO_SEGMENT) return "it begins a log of its own (a stray, or another log's segment)";
    const auto p = std::lower_bound(ids.begin(), ids.end(), *l.prev);
    if (p == ids.end() || *p != *l.prev) return "the segment before it, " + segment_name(*l.prev, "seg") + ", is missing";
    const Loaded& before = loaded[static_cast<std::size_t>(p - ids.begin())];
    if (!before.whole || before.summary.entries == 0)
      return "the segment before it, " + segment_name(before.id, "seg") + ", is not whole";
    if (before.summary.first_ordinal + before.summary.entries != l.summary.first_ordinal)
      return "entries " + std::to_string(before.summary.first_ordinal + before.summary.entries) + " to " +
             std::to_string(l.summary.first_ordinal) + " between " + segment_name(before.id, "seg") +
             " and it are missing";
    return "its first entry does not come after the last of " + segment_name(before.id, "seg");
  };
  std::vector<bool> keep(loaded.size(), false);
  if (best)
    for (std::size_t i : best->members) keep[i] = true;

  for (std::size_t i = 0; i < loaded.size(); ++i) {
    Loaded& l = loaded[i];
    const std::string name = segment_name(l.id, "seg");
    const std::uint64_t synced_to = synced_bytes(l.id);
    if (keep[i]) {
      if (!l.whole) {  // only ever the newest kept: cut after its whole records
        const std::uint64_t at = l.summary.length;
        Finding f{at < synced_to, name, at, l.size - at, l.stop_why, l.whole_after, Finding::Act::cut, true};
        if (f.damage || f.entries > 0) f.act = Finding::Act::copy_and_cut;
        plan.findings.push_back(std::move(f));
      }
      plan.kept.push_back(std::move(l));
      continue;
    }
    // Damage when some of what goes was synced: more than the header of a segment whose
    // header is whole (a segment begun, synced, then refused its first append holds only
    // that), anything of one whose header is not.
    const bool damage = synced_to > (l.prev ? SEGMENT_HEADER_BYTES : 0);
    Finding f{damage, name, 0, l.size, {}, l.summary.entries + l.whole_after, Finding::Act::set_aside, true};
    const bool newest = i + 1 == loaded.size();
    if (!l.prev) {
      f.cause = l.bad_header;
      // Made, and the process or the machine ended before its header was written.
      if (newest && !damage && l.size < SEGMENT_HEADER_BYTES) f.act = Finding::Act::remove;
    } else if (l.summary.entries == 0) {
      f.offset = l.summary.length;
      f.cause = l.whole ? "it holds no entry" : l.stop_why;
      if (newest && !damage && l.whole_after == 0) f.act = Finding::Act::remove;
    } else if (!l.whole) {
      f.offset = l.summary.length;
      f.cause = l.stop_why;
    } else if (best && l.id < loaded[best->members.front()].id && !begins_apart(i)) {
      f.primary = false;
      f.cause = "it is whole, but in a shorter stretch of the log than the one kept, which begins at " +
                segment_name(loaded[best->members.front()].id, "seg");
    } else {
      f.cause = begins_apart(i) ? why_apart(i) : "it follows a segment that does not continue the log";
      f.primary = begins_apart(i);
    }
    plan.findings.push_back(std::move(f));
  }
  return plan;
}

// The folder what this start sets aside goes into: damaged/<UTC time>/, made on first use.
class SetAside {
 public:
  explicit SetAside(std::string path) : path_(std::move(path)) {}
  // The folder (relative to the log directory), made when missing.
  Result<std::string> folder() {
    if (!folder_.empty()) return folder_;
    const std::string top = path_ + "/" + SET_ASIDE_DIR;
    if (::mkdir(top.c_str(), 0700) != 0 && errno != EEXIST) return Error(top + ": " + errno_text());
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    for (int n = 0; n < 1000; ++n) {
      std::string name = std::string(SET_ASIDE_DIR) + "/" + stamp + (n ? "-" + std::to_string(n) : "");
      if (::mkdir((path_ + "/" + name).c_str(), 0700) == 0) {
        folder_ = std::move(name);
        sync_directory(top);
        return folder_;
      }
      if (errno != EEXIST) return Error(path_ + "/" + name + ": " + errno_text());
    }
    return Error(top + ": no free name for this start's folder");
  }

 private:
  std::string path_;
  std::string folder_;
};

Result<void> copy_file(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return Error(from + ": " + errno_text());
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) return Error(to + ": " + errno_text());
  std::string buf(1 << 20, '\0');
  for (std::uint64_t at = 0;;) {
    auto got = pread_full(in.fd, buf.data(), buf.size(), at);
    if (!got) return Error(from + ": " + got.error().message);
    if (*got == 0) break;
    if (auto w = pwrite_full(out.fd, {buf.data(), *got}, at); !w) return Error(to + ": " + w.error().message);
    at += *got;
  }
  if (::fdatasync(out.fd) != 0) return Error(to + ": " + errno_text());
  return {};
}

// Does what `f` says to the log at `path`, and says so: ERROR (and the set-aside counter)
// for damage to what was synced, WARN for what never was.
Result<void> apply_finding(const std::string& path, const Finding& f, SetAside& aside) {
  const std::string file = path + "/" + f.file;
  std::string moved_to;
  if (f.act == Finding::Act::set_aside || f.act == Finding::Act::copy_and_cut) {
    auto folder = aside.folder();
    if (!folder) return std::move(folder).error();
    moved_to = *folder + "/" + f.file;
    if (f.act == Finding::Act::copy_and_cut) {
      if (auto r = copy_file(file, path + "/" + moved_to); !r) return r;
    } else if (::access(file.c_str(), F_OK) == 0) {
      if (::rename(file.c_str(), (path + "/" + moved_to).c_str()) != 0) return Error(f.file + ": " + errno_text());
      if (f.file.ends_with(".seg")) {
        const std::string idx = f.file.substr(0, f.file.size() - 3) + "idx";
        (void)::rename((path + "/" + idx).c_str(), (path + "/" + *folder + "/" + idx).c_str());
      }
    } else {
      moved_to.clear();  // a missing file: nothing to move
    }
  }
  if (f.act == Finding::Act::cut || f.act == Finding::Act::copy_and_cut) {
    Fd w(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (w.fd < 0 || ::ftruncate(w.fd, static_cast<off_t>(f.offset)) != 0) return Error(f.file + ": " + errno_text());
  }
  if (f.act == Finding::Act::remove && ::unlink(file.c_str()) != 0) return Error(f.file + ": " + errno_text());

  const bool cut = f.act == Finding::Act::cut || f.act == Finding::Act::copy_and_cut;
  if (f.damage) {
    metrics::replay_log_set_aside_total().add(1);
    log::error(log::target::replay, "event log: damage found at start, set aside; starting with the rest",
               {{"file", log::Disp{f.file}},
                {"offset", f.offset},
                {"bytes", f.bytes},
                {"entries", f.entries},
                {"err", log::Disp{f.cause}},
                {"set_aside", log::Disp{moved_to.empty() ? std::string("(nothing to move)") : moved_to}}});
  } else if (cut) {
    log::warn(log::target::replay, "event log: cut off an entry left incomplete at its end",
              {{"file", log::Disp{f.file}},
               {"offset", f.offset},
               {"bytes", f.bytes},
               {"whole_entries_cut", f.entries},
               {"err", log::Disp{f.cause}},
               {"set_aside", log::Disp{moved_to.empty() ? std::string("(nothing whole)") : moved_to}}});
  } else if (f.act == Finding::Act::remove) {
    log::warn(log::target::replay, "event log: removed a segment left without entries by the process's end",
              {{"file", log::Disp{f.file}}, {"bytes", f.bytes}, {"err", log::Disp{f.cause}}});
  } else {
    log::warn(log::target::replay, "event log: set aside a segment written after the last sync that did not survive whole",
              {{"file", log::Disp{f.file}},
               {"entries", f.entries},
               {"err", log::Disp{f.cause}},
               {"set_aside", log::Disp{moved_to}}});
  }
  return {};
}

// The steps a start and a check share: list the directory, read how far it was synced and
// plan what to keep. Fails with a refusal when the files cannot be read, are a log of an
// earlier version, or hold damage that `options` refuses.
struct Survey {
  Listing listing;
  Plan plan;
};

Result<Survey> survey(const std::string& path, const ReplayOptions& options) {
  auto listing = list_directory(path);
  if (!listing) return refusal(path, listing.error().message, REMEDY_ACCESS);
  if (listing->earlier_version)
    return refusal(path, "it holds an event log of an earlier version (data.mdb), which this version does not read",
                   "move the directory aside to start a new log");
  auto synced = read_synced(path);
  if (!synced) return refusal(path, synced.error().message, REMEDY_ACCESS);
  auto plan = plan_open(path, *listing, *synced);
  if (!plan) return refusal(path, plan.error().message, REMEDY_ACCESS);
  if (options.refuses_damage())
    if (const Finding* f = plan->first_damage()) return refusal(path, f->describe(), REMEDY_DAMAGE);
  return Survey{std::move(*listing), std::move(*plan)};
}

}  // namespace

struct EventLog::Impl {
  std::string path;
  std::uint64_t segment_target = MAX_SEGMENT_BYTES;
  Fd lock;    // the log directory, flocked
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
  mutable log::LimitedRecord damage_limit{log::Level::error, log::target::replay,
                                          "event log entries damaged, records suppressed", DAMAGE_RECORDS_PER_SECOND};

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

  // Walks the log's entries in order from a position (shared lock held throughout, so
  // that `segments` and the Segment the walk stands in do not change under it).
  class Walk {
   public:
    enum class Step { entry, end, damaged, io_error };
    // What the last `damaged` or `io_error` step met.
    struct Trouble {
      std::uint64_t at = 0;       // damaged: where the damage begins
      std::uint64_t skipped = 0;  // damaged: the entries passed over
      std::string why;
    };
    Walk(const Impl& m, Pos p) : m_(m), p_(p), seg_(&m.segments[p.seg]) {}
    // The position of the next entry.
    const Pos& pos() const noexcept { return p_; }
    const Segment& segment() const noexcept { return *seg_; }
    const Trouble& trouble() const noexcept { return trouble_; }
    // Passes over the rest of the current segment unread.
    void skip_segment() {
      p_.offset = seg_->length;
      p_.index = seg_->entries;
      reader_.reset();
    }
    // The next whole entry into `rec`, or why there is none here. Damage (a record that
    // fails its checksum, is cut short, or is not the one the index puts there; a file
    // gone from under the log) is passed over and the walk stands after it, in the same
    // segment; trouble() says what it was.
    Step next(RecordView& rec) {
      for (;;) {
        if (p_.offset >= seg_->length) {
          if (p_.seg + 1 == m_.segments.size()) return Step::end;
          p_ = {p_.seg + 1, SEGMENT_HEADER_BYTES, 0};
          seg_ = &m_.segments[p_.seg];
          reader_.reset();
          continue;
        }
        if (!reader_ && !start_reader()) return Step::damaged;
        const RecordReader::Got got = reader_->next(rec);
        if (got == RecordReader::Got::record && rec.ordinal == seg_->first_ordinal + p_.index) [[likely]] {
          p_.offset = reader_->offset();
          ++p_.index;
          return Step::entry;
        }
        if (got == RecordReader::Got::end) {
          p_.offset = seg_->length;
          continue;
        }
        if (got == RecordReader::Got::io_error) {
          trouble_ = {p_.offset, 0, reader_->why()};
          return Step::io_error;
        }
        const bool misplaced = got == RecordReader::Got::record;
        trouble_ = {p_.offset, 0, misplaced ? "an entry out of place" : reader_->why()};
        trouble_.skipped = m_.skip_damage(f_.fd, p_);
        reader_.reset();  // a new reader at the next point
        return Step::damaged;
      }
    }

   private:
    // A reader at p_, opening the segment's file when the walk has not yet. False when the
    // file went from under the log: its entries are damage like any other, passed over.
    bool start_reader() {
      if (fd_of_ != seg_->id) {
        Fd opened(::open(m_.file(seg_->id, "seg").c_str(), O_RDONLY | O_CLOEXEC));
        const std::string why = opened.fd < 0 ? errno_text() : std::string();
        f_ = std::move(opened);
        fd_of_ = seg_->id;
        if (f_.fd < 0) {
          trouble_ = {p_.offset, seg_->entries - p_.index, why};
          skip_segment();
          return false;
        }
      }
      reader_.emplace(f_.fd, p_.offset, seg_->length);
      return true;
    }

    const Impl& m_;
    Pos p_;
    const Segment* seg_;  // &m_.segments[p_.seg]
    Fd f_;
    std::uint64_t fd_of_ = NO_SEGMENT;
    std::optional<RecordReader> reader_;  // at p_ in seg_, on f_; none after a move elsewhere
    Trouble trouble_;
  };

  void report_damage(const std::string& file, std::uint64_t offset, std::uint64_t skipped, const std::string& why) const {
    metrics::replay_entries_damaged_total().add(skipped);
    std::lock_guard lock(damage_mu);
    if (damage_limit.admit())
      log::error(log::target::replay, "event log entry damaged, skipped",
                 {{"file", log::Disp{file}}, {"offset", offset}, {"skipped", skipped}, {"err", log::Disp{why}}});
  }
};

EventLog::EventLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventLog::~EventLog() = default;

const std::string& EventLog::path() const noexcept { return impl_->path; }

Result<std::unique_ptr<EventLog>> EventLog::open(const ReplayOptions& options) {
  const std::string& path = options.path;
  const std::string where = "event log at " + path;
  if (auto made = prepare_directory(path, true); !made) return Error::wrap("cannot open the " + where, std::move(made).error());

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->segment_target = std::clamp(options.max_bytes / 64, MIN_SEGMENT_BYTES, MAX_SEGMENT_BYTES);
  auto lock = lock_directory(path, true);
  if (!lock) return Error::wrap("cannot open the " + where, std::move(lock).error());
  impl->lock = std::move(*lock);

  auto surveyed = survey(path, options);
  if (!surveyed) return std::move(surveyed).error();
  Listing* const listing = &surveyed->listing;
  Plan* const plan = &surveyed->plan;

  // Recover the tail: act on what the plan found, then hold the log to what is kept.
  SetAside aside(path);
  for (const Finding& f : plan->findings)
    if (auto r = apply_finding(path, f, aside); !r) return refusal(path, r.error().message, REMEDY_ACCESS);
  for (std::size_t i = 0; i < plan->kept.size(); ++i) {
    Loaded& l = plan->kept[i];
    if (i + 1 < plan->kept.size() && !l.stored_summary) {
      log::warn(log::target::replay, "event log: a segment's summary was missing or damaged, rebuilt it",
                {{"file", log::Disp{segment_name(l.id, "seg")}}});
      (void)write_file_synced(impl->file(l.id, "idx"), format::encode_summary(l.summary));
    }
    Segment seg;
    seg.id = l.id;
    seg.first_ordinal = l.summary.first_ordinal;
    seg.entries = l.summary.entries;
    seg.length = l.summary.length;
    seg.last = l.summary.last;
    seg.points = std::move(l.summary.points);
    impl->newest = seg.last;
    impl->segments.push_back(std::move(seg));
  }
  for (std::uint64_t id : listing->ids) ::unlink(impl->file(id, "idx.tmp").c_str());
  // The newest segment is appended to again: a summary left from when it was sealed once
  // (its successor then lost) would be stale.
  if (!impl->segments.empty()) ::unlink(impl->file(impl->segments.back().id, "idx").c_str());

  std::unique_ptr<EventLog> log(new EventLog(std::move(impl)));
  Impl& m = *log->impl_;
  m.publish_size();
  if (!m.segments.empty()) {
    const std::string name = segment_name(m.segments.back().id, "seg");
    m.active = Fd(::open(m.file(m.segments.back().id, "seg").c_str(), O_WRONLY | O_CLOEXEC));
    if (m.active.fd < 0) return refusal(path, name + ": " + errno_text(), REMEDY_ACCESS);
  }
  // What this start kept is what later starts hold the log to.
  if (auto r = log->sync(); !r) return Error::wrap("cannot open the " + where, std::move(r).error());
  sync_directory(m.path);
  return log;
}

Result<EventLog::Inspection> EventLog::inspect(const ReplayOptions& options) {
  const std::string& path = options.path;
  Inspection out;
  auto exists = prepare_directory(path, false);
  if (!exists) return Error::wrap("cannot open the event log at " + path, std::move(exists).error());
  out.exists = *exists;
  if (!out.exists) return out;
  if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0)
    return refusal(path, path + ": " + errno_text(), REMEDY_ACCESS);
  auto lock = lock_directory(path, false);
  if (!lock) {
    if (errno != EWOULDBLOCK) return refusal(path, lock.error().message, REMEDY_ACCESS);
    out.in_use = true;
    return out;
  }
  auto surveyed = survey(path, options);
  if (!surveyed) return std::move(surveyed).error();
  for (const Finding& f : surveyed->plan.findings) out.findings.push_back(f.describe());
  return out;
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
      // Seal the newest segment and start the next. The sealed one is synced, and its
      // summary written, by the next sync(), not here: with a small cap segments are
      // small, and three syncs per segment held the writer back long enough for the hub
      // to lap it under bursts. A power loss before that sync leaves the new segment's
      // name without the sealed one's tail; open() treats everything past `synced` as
      // never written.
      // The active descriptor moves to the unsynced list only once its successor exists:
      // a creation that fails (disk full, no inodes, no descriptors) leaves the log as it
      // was, to be tried again by the next append.
      const std::uint64_t prev_id = m.segments.empty() ? NO_SEGMENT : m.segments.back().id;
      const std::string name = segment_name(keys[done].seq, "seg");
      const std::string file = m.file(keys[done].seq, "seg");
      Fd f(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (f.fd < 0) return failed(name + ": " + errno_text());
      if (auto r = pwrite_full(f.fd, format::encode_header(prev_id), 0); !r) {
        ::unlink(file.c_str());
        return failed(name + ": " + r.error().message);
      }
      if (!m.segments.empty()) m.unsynced.push_back({std::move(m.active), prev_id});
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
      return failed(segment_name(seg.id, "seg") + ": " + r.error().message);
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
    // By age: the head moves to the first entry whose key reaches the bound. A damaged
    // entry goes when the entries around it do.
    if (m.events.load(std::memory_order_relaxed) > 0) {
      const Key bound{min_run_max, 0};
      Impl::Walk walk(m, m.locate(bound));
      Impl::Pos p = walk.pos();
      RecordView rec;
      for (;;) {
        if (walk.segment().last < bound) walk.skip_segment();  // the whole segment goes
        const Impl::Pos at = walk.pos();
        using Step = Impl::Walk::Step;
        const Step step = walk.next(rec);
        if (step == Step::io_error) return Error("event log trim: " + walk.trouble().why);
        if (step == Step::entry && !(rec.key < bound)) {
          p = at;
          break;
        }
        p = walk.pos();
        if (step == Step::end) break;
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
  // may not hold. Those already trimmed away are skipped. One that fails stays on the
  // list, with those after it, for the next sync.
  std::size_t synced = 0;
  for (; synced < m.unsynced.size(); ++synced) {
    const Impl::Sealed& sealed = m.unsynced[synced];
    auto seg = std::partition_point(m.segments.begin(), m.segments.end(),
                                    [&](const Segment& x) { return x.id < sealed.id; });
    if (seg == m.segments.end() || seg->id != sealed.id) continue;  // trimmed meanwhile
    if (::fdatasync(sealed.fd.fd) != 0) break;
    Summary sum{seg->length, seg->entries, seg->first_ordinal, seg->last, seg->points};
    if (auto r = write_file_synced(m.file(seg->id, "idx"), format::encode_summary(sum)); !r) {
      m.unsynced.erase(m.unsynced.begin(), m.unsynced.begin() + static_cast<std::ptrdiff_t>(synced));
      return Error("event log sync: " + r.error().message);
    }
  }
  if (synced < m.unsynced.size()) {
    const std::string why = errno_text();
    const std::string name = segment_name(m.unsynced[synced].id, "seg");
    m.unsynced.erase(m.unsynced.begin(), m.unsynced.begin() + static_cast<std::ptrdiff_t>(synced));
    return Error("event log sync: " + name + ": " + why);
  }
  if (!m.unsynced.empty()) sync_directory(m.path);
  m.unsynced.clear();
  if (::fdatasync(m.active.fd) != 0)
    return Error("event log sync: " + segment_name(m.segments.back().id, "seg") + ": " + errno_text());
  if (m.synced.fd < 0) {
    m.synced = Fd(::open((m.path + "/synced").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (m.synced.fd < 0) return Error("event log sync: synced: " + errno_text());
    sync_directory(m.path);
  }
  const std::string record = format::encode_synced({m.segments.back().id, m.segments.back().length});
  if (auto r = pwrite_full(m.synced.fd, record, 0); !r) return Error("event log sync: synced: " + r.error().message);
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
  if (f.fd < 0) return Error("event log stats: " + segment_name(front.id, "seg") + ": " + errno_text());
  RecordReader reader(f.fd, m.head_offset, front.length);
  RecordView rec;
  if (reader.next(rec) == RecordReader::Got::record) {
    if (auto v = decode_value(rec.value)) s.oldest_time_us = v->time_us;
  }
  return s;
}

Result<ReadEnd> EventLog::read(ReadPosition& from, std::size_t max_entries, std::size_t max_bytes,
                               const std::function<void(const Key&, std::string_view)>& visit) const {
  const Impl& m = *impl_;
  Key key = from.key_;
  ReadEnd end;
  std::shared_lock lock(m.mu);
  if (m.segments.empty()) {
    end.at_end = true;
    return end;
  }

  // Where the previous read stopped, when that place is still in the log.
  std::optional<Impl::Pos> start;
  if (from.place_) {
    const ReadPosition::Place& at = *from.place_;
    const std::uint64_t head = m.head_ordinal();
    if (at.ordinal < head) {
      end.trimmed = head - at.ordinal;  // removed under the reader since its last read
      start = m.head();
    } else {
      auto it = std::partition_point(m.segments.begin(), m.segments.end(),
                                     [&](const Segment& s) { return s.id < at.segment; });
      if (it != m.segments.end() && it->id == at.segment && at.offset <= it->length && at.ordinal >= it->first_ordinal &&
          at.ordinal - it->first_ordinal <= it->entries)
        start = Impl::Pos{static_cast<std::size_t>(it - m.segments.begin()), at.offset, at.ordinal - it->first_ordinal};
    }
  }

  Impl::Walk walk(m, start ? *start : m.locate(key));
  std::size_t bytes = 0;
  std::optional<Key> visited_last;
  RecordView rec;
  while (end.visited < max_entries && bytes < max_bytes) {
    using Step = Impl::Walk::Step;
    const Step step = walk.next(rec);
    if (step != Step::entry) [[unlikely]] {
      if (step == Step::end) {
        end.at_end = true;
        end.last_in_log = m.newest;
        break;
      }
      // Trouble leaves the walk in the segment where it was met.
      const auto& t = walk.trouble();
      const std::string seg = segment_name(walk.segment().id, "seg");
      if (step == Step::io_error) return Error("event log read: " + seg + ": " + t.why);
      m.report_damage(seg, t.at, t.skipped, t.why);
      end.damaged += t.skipped;
      continue;
    }
    if (rec.key < key) continue;  // before the cursor, from a seek's index point
    visit(rec.key, rec.value);
    visited_last = rec.key;
    ++end.visited;
    bytes += rec.value.size();
  }
  if (visited_last) key = {visited_last->run_max, visited_last->seq + 1};
  const Impl::Pos& p = walk.pos();
  from.key_ = key;
  from.place_ = ReadPosition::Place{m.segments[p.seg].id, p.offset, m.ordinal(p)};
  return end;
}

}  // namespace tarnwheel::replay
