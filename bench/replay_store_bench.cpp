// replay_store_bench.cpp -- the candidate storage for the event log: its own segment files
// (replay::EventLog, what the daemon runs), LMDB and RocksDB, on the generated corpus:
// appends per second, replay reads per second, disk bytes per event and CPU per event, each
// with the JSON text alone, the JSON text and its zstd frame, and the zstd frame alone (JSON
// made back by decompression); and, with --startup, the time to open a large log.
//
// usage: replay_store_bench [EVENTS] [DIR]    (default 200000 events, a folder under /tmp)
//        replay_store_bench --startup EVENTS [DIR]
//
// --startup fills a log of EVENTS events (the corpus repeated with growing keys) per engine,
// then times opening it with its files dropped from the page cache (cold) and again (warm):
// for the segment files EventLog::open (which checks every header and summary and reads the
// newest segment whole), for LMDB opening and reading both ends (what its daemon did) and a
// walk over every entry (the least a verification pass at open would read), for RocksDB
// DB::Open with paranoid checks.
//
// Appends go in batches of 256 (as the writer batches), keys are the log's own (running
// maximum of time_us, sequence); reads go from the oldest entry to the newest in chunks of
// 256 with a fresh read transaction or iterator per chunk (as a replaying session reads).
// CPU is the whole process's (RocksDB's background threads included).
#include <fcntl.h>
#include <lmdb.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <sys/resource.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "dictionary.hpp"
#include "replay/entry.hpp"
#include "replay/event_log.hpp"
#include "tarnwheel/event.hpp"

namespace {

using namespace tarnwheel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 256;

enum class Stored { json, json_and_zstd, zstd };
const char* name(Stored s) {
  return s == Stored::json ? "json" : s == Stored::json_and_zstd ? "json+zstd" : "zstd only";
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::uintmax_t disk_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// One corpus event as the log would receive it.
struct Input {
  Event event;
  std::string json;
};

// The stored value of `in`; the zstd frame is made here, as the writer would have to.
std::string make_value(const Input& in, Stored stored, std::uint64_t) {
  std::string frame;
  if (stored != Stored::json) frame = *compress_event(in.json);
  replay::EntryFields f{in.event, stored == Stored::zstd ? std::string_view() : std::string_view(in.json), frame};
  return replay::encode_value(f);
}

// What a replay needs from one value: the plain text (decompressed when only the frame is
// stored) or the frame (compressed when only the text is stored). Returns its size.
struct Unpacker {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ZSTD_DDict* ddict = ZSTD_createDDict(zstd_dictionary()->data(), zstd_dictionary()->size());
  std::string buf = std::string(1 << 20, '\0');
  ~Unpacker() {
    ZSTD_freeDCtx(dctx);
    ZSTD_freeDDict(ddict);
  }
  std::size_t take(std::string_view value, bool want_frame) {
    auto v = replay::decode_value(value);
    if (!v) std::abort();
    if (want_frame) return v->zstd.empty() ? compress_event(v->json)->size() : v->zstd.size();
    if (!v->json.empty()) return v->json.size();
    const std::size_t n = ZSTD_decompress_usingDDict(dctx, buf.data(), buf.size(), v->zstd.data(), v->zstd.size(), ddict);
    if (ZSTD_isError(n)) std::abort();
    return n;
  }
};

struct Figures {
  double append_per_s = 0, append_cpu_us = 0, bytes_per_event = 0;
  double read_plain_per_s = 0, read_plain_cpu_us = 0, read_frame_per_s = 0, read_frame_cpu_us = 0;
};

template <class Store>
Figures run(const std::vector<Input>& inputs, Stored stored, const fs::path& dir) {
  Figures f;
  const auto n = double(inputs.size());
  {
    Store store(dir);
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::vector<std::pair<std::string, std::string>> batch;
    std::int64_t run_max = INT64_MIN;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      run_max = std::max(run_max, inputs[i].event.time_us);
      batch.emplace_back(replay::encode_key(run_max, i), make_value(inputs[i], stored, i));
      if (batch.size() == kBatch || i + 1 == inputs.size()) {
        store.append(batch);
        batch.clear();
      }
    }
    store.sync();
    const auto t1 = Clock::now();
    f.append_per_s = n / std::chrono::duration<double>(t1 - t0).count();
    f.append_cpu_us = (cpu_seconds() - c0) / n * 1e6;
  }
  f.bytes_per_event = double(disk_bytes(dir)) / n;
  for (bool want_frame : {false, true}) {
    Store store(dir);
    Unpacker unpack;
    std::size_t got = 0, bytes = 0;
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::string from = replay::encode_key(INT64_MIN, 0);
    for (;;) {
      std::size_t in_chunk = store.read_chunk(from, kBatch, [&](std::string_view value) {
        bytes += unpack.take(value, want_frame);
      });
      if (in_chunk == 0) break;
      got += in_chunk;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    if (got != inputs.size() || bytes == 0) {
      std::fprintf(stderr, "read %zu of %zu events\n", got, inputs.size());
      std::exit(1);
    }
    (want_frame ? f.read_frame_per_s : f.read_plain_per_s) = n / secs;
    (want_frame ? f.read_frame_cpu_us : f.read_plain_cpu_us) = cpu / n * 1e6;
  }
  return f;
}

// ---- The segment files: replay::EventLog as the daemon opens it (segments of 64 MiB).
class Segments {
 public:
  explicit Segments(const fs::path& dir) {
    auto log = replay::EventLog::open({dir.string(), 86400, std::uint64_t{64} << 30});
    if (!log) {
      std::fprintf(stderr, "segments: %s\n", log.error().message.c_str());
      std::exit(1);
    }
    log_ = std::move(log).value();
  }

  void append(const std::vector<std::pair<std::string, std::string>>& batch) {
    entries_.clear();
    for (const auto& [k, v] : batch) entries_.push_back({k, v});
    check(log_->append(entries_));
  }
  void sync() { check(log_->sync()); }

  // `from` is a key, as for the other stores; the log's own position (which saves a seek
  // per chunk) is kept here while the caller goes on from where the last chunk ended.
  template <class Visit>
  std::size_t read_chunk(std::string& from, std::size_t max, Visit&& visit) {
    if (!pos_ || from != pos_bytes_) pos_.emplace(*replay::decode_key(from));
    auto end = log_->read(*pos_, max, SIZE_MAX, [&](const replay::Key&, std::string_view value) { visit(value); });
    check(end);
    from = pos_bytes_ = replay::encode_key(pos_->key().run_max, pos_->key().seq);
    return end->visited;
  }

 private:
  template <class R>
  static void check(const R& r) {
    if (!r) {
      std::fprintf(stderr, "segments: %s\n", r.error().message.c_str());
      std::exit(1);
    }
  }
  std::unique_ptr<replay::EventLog> log_;
  std::vector<replay::PendingEntry> entries_;
  std::optional<replay::ReadPosition> pos_;
  std::string pos_bytes_;  // the key `pos_` stood at after the last chunk
};

// ---- LMDB: one database, MDB_APPEND in one write transaction per batch, no sync per
// commit (MDB_NOSYNC), one env sync at the end.
class Lmdb {
 public:
  explicit Lmdb(const fs::path& dir) {
    fs::create_directories(dir);
    check(mdb_env_create(&env_));
    check(mdb_env_set_mapsize(env_, std::size_t{64} << 30));
    check(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC | MDB_NOTLS, 0644));
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn));
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_));
    check(mdb_txn_commit(txn));
  }
  ~Lmdb() { mdb_env_close(env_); }

  void append(const std::vector<std::pair<std::string, std::string>>& batch) {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn));
    for (const auto& [k, v] : batch) {
      MDB_val key{k.size(), const_cast<char*>(k.data())}, val{v.size(), const_cast<char*>(v.data())};
      check(mdb_put(txn, dbi_, &key, &val, MDB_APPEND));
    }
    check(mdb_txn_commit(txn));
  }
  void sync() { check(mdb_env_sync(env_, 1)); }

  template <class Visit>
  std::size_t read_chunk(std::string& from, std::size_t max, Visit&& visit) {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn));
    MDB_cursor* cur;
    check(mdb_cursor_open(txn, dbi_, &cur));
    MDB_val key{from.size(), from.data()}, val;
    std::size_t n = 0;
    for (int rc = mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE); rc == 0 && n < max;
         rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
      visit(std::string_view(static_cast<const char*>(val.mv_data), val.mv_size));
      from.assign(static_cast<const char*>(key.mv_data), key.mv_size);
      ++n;
    }
    if (n > 0) from += '\0';  // just past the last key read
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    return n;
  }

 private:
  static void check(int rc) {
    if (rc != 0) {
      std::fprintf(stderr, "lmdb: %s\n", mdb_strerror(rc));
      std::exit(1);
    }
  }
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// ---- RocksDB: FIFO compaction (whole files dropped for retention), LZ4 blocks, WAL
// without sync per write, one WAL sync at the end.
class Rocks {
 public:
  explicit Rocks(const fs::path& dir) {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.compaction_style = rocksdb::kCompactionStyleFIFO;
    o.compaction_options_fifo.max_table_files_size = std::uint64_t{64} << 30;
    o.compression = rocksdb::kLZ4Compression;
    o.write_buffer_size = 64 << 20;
    o.target_file_size_base = 64 << 20;
    o.max_background_jobs = 2;
    rocksdb::BlockBasedTableOptions t;
    t.block_size = 16 * 1024;
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    rocksdb::DB* db = nullptr;
    check(rocksdb::DB::Open(o, dir.string(), &db));
    db_.reset(db);
  }

  void append(const std::vector<std::pair<std::string, std::string>>& batch) {
    rocksdb::WriteBatch wb;
    for (const auto& [k, v] : batch) wb.Put(k, v);
    check(db_->Write(rocksdb::WriteOptions(), &wb));
  }
  void sync() {
    check(db_->SyncWAL());
    check(db_->Flush(rocksdb::FlushOptions()));  // so that the disk figure is of table files
  }

  template <class Visit>
  std::size_t read_chunk(std::string& from, std::size_t max, Visit&& visit) {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    std::size_t n = 0;
    for (it->Seek(from); it->Valid() && n < max; it->Next()) {
      visit(std::string_view(it->value().data(), it->value().size()));
      from.assign(it->key().data(), it->key().size());
      ++n;
    }
    if (n > 0) from += '\0';
    return n;
  }

 private:
  static void check(const rocksdb::Status& s) {
    if (!s.ok()) {
      std::fprintf(stderr, "rocksdb: %s\n", s.ToString().c_str());
      std::exit(1);
    }
  }
  std::unique_ptr<rocksdb::DB> db_;
};

}  // namespace

namespace {

// Drops every file of `dir` from the page cache (written back first), so that the next
// open reads from the disk.
void drop_cache(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Fills `store` with `count` events: the inputs over and over, keys growing.
template <class Store>
void fill(Store& store, const std::vector<Input>& inputs, std::size_t count) {
  std::vector<std::pair<std::string, std::string>> batch;
  std::vector<std::string> values;
  for (const Input& in : inputs) values.push_back(make_value(in, Stored::json, 0));
  for (std::size_t i = 0; i < count; ++i) {
    batch.emplace_back(replay::encode_key(1'700'000'000'000'000 + std::int64_t(i) * 500, i), values[i % values.size()]);
    if (batch.size() == kBatch || i + 1 == count) {
      store.append(batch);
      batch.clear();
    }
  }
  store.sync();
}

int startup(const std::vector<Input>& inputs, std::size_t count, const fs::path& base) {
  std::printf("| Engine | Events | Disk GiB | Fill s | Append CPU µs/event | Open, cold s | Open, warm s | Full walk, cold s | Full walk, warm s |\n"
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int engine = 0; engine < 3; ++engine) {
    static const char* const names[] = {"segments", "LMDB", "RocksDB"};
    const fs::path dir = base / (std::string("startup-") + names[engine]);
    fs::remove_all(dir);
    double fill_s = 0, fill_cpu = 0;
    {
      const double c0 = cpu_seconds();
      const auto t0 = Clock::now();
      if (engine == 0) {
        Segments s(dir);
        fill(s, inputs, count);
      } else if (engine == 1) {
        Lmdb s(dir);
        fill(s, inputs, count);
      } else {
        Rocks s(dir);
        fill(s, inputs, count);
      }
      fill_s = seconds_since(t0);
      fill_cpu = cpu_seconds() - c0;
    }
    double open_s[2] = {}, walk_s[2] = {};
    for (int warm = 0; warm < 2; ++warm) {
      if (!warm) drop_cache(dir);
      auto t0 = Clock::now();
      // What each needs before it may serve: EventLog::open; LMDB's env and both ends;
      // RocksDB's open.
      if (engine == 0) {
        Segments s(dir);
        open_s[warm] = seconds_since(t0);
      } else if (engine == 1) {
        Lmdb s(dir);
        std::string first = replay::encode_key(INT64_MIN, 0);
        s.read_chunk(first, 1, [](std::string_view) {});
        open_s[warm] = seconds_since(t0);
      } else {
        Rocks s(dir);
        open_s[warm] = seconds_since(t0);
      }
    }
    for (int warm = 0; warm < 2; ++warm) {
      if (!warm) drop_cache(dir);
      const auto t0 = Clock::now();
      std::size_t got = 0;
      auto walk = [&](auto& s) {
        std::string from = replay::encode_key(INT64_MIN, 0);
        while (std::size_t n = s.read_chunk(from, 4096, [&](std::string_view v) {
                 if (!replay::decode_value(v)) std::abort();
               }))
          got += n;
      };
      if (engine == 0) {
        Segments s(dir);
        walk(s);
      } else if (engine == 1) {
        Lmdb s(dir);
        walk(s);
      } else {
        Rocks s(dir);
        walk(s);
      }
      walk_s[warm] = seconds_since(t0);
      if (got != count) {
        std::fprintf(stderr, "%s: walked %zu of %zu\n", names[engine], got, count);
        return 1;
      }
    }
    std::printf("| %s | %zu | %.2f | %.0f | %.2f | %.3f | %.3f | %.1f | %.1f |\n", names[engine], count,
                double(disk_bytes(dir)) / double(std::uint64_t{1} << 30), fill_s, fill_cpu / double(count) * 1e6,
                open_s[0], open_s[1], walk_s[0], walk_s[1]);
    std::fflush(stdout);
    fs::remove_all(dir);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool startup_mode = argc > 1 && std::string_view(argv[1]) == "--startup";
  if (startup_mode) {
    --argc;
    ++argv;
  }
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  char tmpl[] = "/tmp/tarnwheel-store-bench-XXXXXX";
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(::mkdtemp(tmpl));

  corpus::Generator gen(1);
  std::vector<Input> inputs;
  const std::size_t distinct = startup_mode ? std::min<std::size_t>(count, 200000) : count;
  inputs.reserve(distinct);
  double json_bytes = 0;
  for (std::size_t i = 0; i < distinct; ++i) {
    auto ev = decode_event(gen.next(1'700'000'000'000'000 + std::int64_t(i) * 500));
    if (!ev) return 1;
    std::string json = encode_event(*ev);
    json_bytes += double(json.size());
    inputs.push_back({std::move(*ev), std::move(json)});
  }
  std::printf("%zu corpus events, mean JSON %.0f bytes\n\n", distinct, json_bytes / double(distinct));
  if (startup_mode) {
    const int rc = startup(inputs, count, base);
    if (argc <= 2) fs::remove_all(base);
    return rc;
  }
  std::printf("| Engine | Stored | Appends/s | Append CPU µs/event | Disk bytes/event | Plain replay events/s | "
              "CPU µs/event | Compressed replay events/s | CPU µs/event |\n|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (Stored stored : {Stored::json, Stored::json_and_zstd, Stored::zstd}) {
    for (int engine = 0; engine < 3; ++engine) {
      static const char* const names[] = {"segments", "LMDB", "RocksDB"};
      const fs::path dir = base / (std::string(names[engine]) + "-" + std::to_string(int(stored)));
      fs::remove_all(dir);
      const Figures f = engine == 0   ? run<Segments>(inputs, stored, dir)
                        : engine == 1 ? run<Lmdb>(inputs, stored, dir)
                                      : run<Rocks>(inputs, stored, dir);
      std::printf("| %s | %s | %.0f | %.2f | %.0f | %.0f | %.2f | %.0f | %.2f |\n", names[engine],
                  name(stored), f.append_per_s, f.append_cpu_us, f.bytes_per_event, f.read_plain_per_s,
                  f.read_plain_cpu_us, f.read_frame_per_s, f.read_frame_cpu_us);
      std::fflush(stdout);
      fs::remove_all(dir);
    }
  }
  if (argc <= 2) fs::remove_all(base);
  return 0;
}
