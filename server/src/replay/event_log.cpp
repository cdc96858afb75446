// event_log.cpp -- the event log on LMDB (chosen over RocksDB by bench/replay_store_bench,
// see docs/benchmarks.md: cheaper appends, faster replay, a cursor is one B-tree seek, and
// retention is an exact deletion from the front of the key order).
//
// Durability: the environment runs with MDB_NOSYNC, so a commit is a write into the page
// cache and survives the process being killed; the writer calls sync() at most a second
// after a commit, which bounds what a power loss or a kernel crash can take. Such a crash
// between two syncs may leave the database unreadable; open() then refuses it.
#include "replay/event_log.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarnwheel::replay {
namespace {

// At start-up: the failure with its cause below it, for the start-up report.
Error lmdb_error(std::string what, int rc) { return Error::wrap(std::move(what), Error(mdb_strerror(rc))); }
// While running: one line, for a log record's `err`.
Error failed(std::string_view what, int rc) { return Error(std::string(what) + ": " + mdb_strerror(rc)); }

std::string_view view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }
MDB_val val(std::string_view s) { return {s.size(), const_cast<char*>(s.data())}; }

// A transaction that is aborted unless committed.
struct Txn {
  MDB_txn* txn = nullptr;
  ~Txn() {
    if (txn) mdb_txn_abort(txn);
  }
  int commit() {
    const int rc = mdb_txn_commit(txn);
    txn = nullptr;
    return rc;
  }
};

struct Cursor {
  MDB_cursor* cur = nullptr;
  ~Cursor() {
    if (cur) mdb_cursor_close(cur);
  }
};

}  // namespace

struct EventLog::Impl {
  std::string path;
  int lock_fd = -1;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;

  ~Impl() {
    if (env) mdb_env_close(env);
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

EventLog::EventLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventLog::~EventLog() = default;

const std::string& EventLog::path() const noexcept { return impl_->path; }

Result<std::unique_ptr<EventLog>> EventLog::open(const ReplayOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->path = options.path;
  const std::string where = "event log at " + options.path;

  std::error_code made;
  std::filesystem::create_directories(options.path, made);
  if (made) return Error::wrap("cannot open the " + where, Error(made.message()));
  const std::string lock_path = options.path + "/tarnwheel.lock";
  impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (impl->lock_fd < 0) return Error::wrap("cannot open the " + where, Error(std::strerror(errno)));
  if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0)
    return Error::wrap("cannot open the " + where, Error("it is in use by another process"));

  if (int rc = mdb_env_create(&impl->env); rc != 0) return lmdb_error("cannot open the " + where, rc);
  // The map is address space, not disk: room for the cap, the pages freed but not yet
  // reusable, and a log whose cap was lowered since it grew.
  const std::uint64_t map = std::max<std::uint64_t>(options.max_bytes * 2, std::uint64_t{1} << 30);
  if (int rc = mdb_env_set_mapsize(impl->env, map); rc != 0) return lmdb_error("cannot open the " + where, rc);
  if (int rc = mdb_env_open(impl->env, options.path.c_str(), MDB_NOSYNC | MDB_NOTLS, 0600); rc != 0)
    return lmdb_error("cannot open the " + where, rc);
  int stale = 0;
  mdb_reader_check(impl->env, &stale);  // reader slots of a killed process

  {
    Txn t;
    if (int rc = mdb_txn_begin(impl->env, nullptr, 0, &t.txn); rc != 0) return lmdb_error("cannot open the " + where, rc);
    if (int rc = mdb_dbi_open(t.txn, nullptr, 0, &impl->dbi); rc != 0) return lmdb_error("cannot open the " + where, rc);
    if (int rc = t.commit(); rc != 0) return lmdb_error("cannot open the " + where, rc);
  }

  std::unique_ptr<EventLog> log(new EventLog(std::move(impl)));
  // Both ends must read back: the newest key is where appending continues, the oldest
  // entry what the metrics and a cursor before it start from.
  auto check_end = [&](MDB_cursor_op op) -> Result<void> {
    Txn t;
    if (int rc = mdb_txn_begin(log->impl_->env, nullptr, MDB_RDONLY, &t.txn); rc != 0)
      return lmdb_error(where + " is unreadable", rc);
    Cursor c;
    if (int rc = mdb_cursor_open(t.txn, log->impl_->dbi, &c.cur); rc != 0) return lmdb_error(where + " is unreadable", rc);
    MDB_val k, v;
    const int rc = mdb_cursor_get(c.cur, &k, &v, op);
    if (rc == MDB_NOTFOUND) return {};
    if (rc != 0) return lmdb_error(where + " is unreadable", rc);
    if (!decode_key(view(k))) return Error::wrap(where + " is unreadable", Error("an entry has a key of the wrong size"));
    if (auto value = decode_value(view(v)); !value) return Error::wrap(where + " is unreadable", value.error());
    return {};
  };
  if (auto r = check_end(MDB_FIRST); !r) return std::move(r).error();
  if (auto r = check_end(MDB_LAST); !r) return std::move(r).error();
  return log;
}

Result<void> EventLog::append(std::span<const PendingEntry> entries) {
  Txn t;
  if (int rc = mdb_txn_begin(impl_->env, nullptr, 0, &t.txn); rc != 0) return failed("event log append", rc);
  for (const PendingEntry& e : entries) {
    MDB_val k = val(e.key), v = val(e.value);
    if (int rc = mdb_put(t.txn, impl_->dbi, &k, &v, MDB_APPEND); rc != 0) return failed("event log append", rc);
  }
  if (int rc = t.commit(); rc != 0) return failed("event log append", rc);
  return {};
}

Result<std::uint64_t> EventLog::trim(std::int64_t min_run_max, std::uint64_t max_bytes, std::uint64_t limit) {
  Txn t;
  if (int rc = mdb_txn_begin(impl_->env, nullptr, 0, &t.txn); rc != 0) return failed("event log trim", rc);
  MDB_stat st;
  if (int rc = mdb_stat(t.txn, impl_->dbi, &st); rc != 0) return failed("event log trim", rc);
  const std::uint64_t used =
      (std::uint64_t{st.ms_branch_pages} + st.ms_leaf_pages + st.ms_overflow_pages) * st.ms_psize;
  // Down to 1/64 below the cap: pages empty only when all their entries are gone, so
  // the freed figure is an estimate from the entries' sizes.
  const std::uint64_t excess = used > max_bytes ? used - max_bytes + max_bytes / 64 : 0;
  Cursor c;
  if (int rc = mdb_cursor_open(t.txn, impl_->dbi, &c.cur); rc != 0) return failed("event log trim", rc);
  std::uint64_t removed = 0, freed = 0;
  MDB_val k, v;
  for (int rc = mdb_cursor_get(c.cur, &k, &v, MDB_FIRST); rc == 0 && removed < limit;
       rc = mdb_cursor_get(c.cur, &k, &v, MDB_NEXT)) {
    const auto key = decode_key(view(k));
    const bool too_old = key && key->run_max < min_run_max;
    if (!too_old && freed >= excess) break;
    freed += k.mv_size + v.mv_size + 8;  // 8: the node header of a leaf entry
    if (int drc = mdb_cursor_del(c.cur, 0); drc != 0) return failed("event log trim", drc);
    ++removed;
  }
  mdb_cursor_close(c.cur);  // a write transaction's cursor must go before the commit
  c.cur = nullptr;
  if (removed == 0) return std::uint64_t{0};
  if (int rc = t.commit(); rc != 0) return failed("event log trim", rc);
  return removed;
}

Result<void> EventLog::sync() {
  if (int rc = mdb_env_sync(impl_->env, 1); rc != 0) return failed("event log sync", rc);
  return {};
}

EventLog::Size EventLog::size() const {
  MDB_stat st;
  if (mdb_env_stat(impl_->env, &st) != 0) return {};
  return {st.ms_entries, (std::uint64_t{st.ms_branch_pages} + st.ms_leaf_pages + st.ms_overflow_pages) * st.ms_psize};
}

Result<LogStats> EventLog::stats() const {
  Txn t;
  if (int rc = mdb_txn_begin(impl_->env, nullptr, MDB_RDONLY, &t.txn); rc != 0) return failed("event log stats", rc);
  MDB_stat st;
  if (int rc = mdb_stat(t.txn, impl_->dbi, &st); rc != 0) return failed("event log stats", rc);
  LogStats s;
  s.events = st.ms_entries;
  s.bytes = (std::uint64_t{st.ms_branch_pages} + st.ms_leaf_pages + st.ms_overflow_pages) * st.ms_psize;
  Cursor c;
  if (int rc = mdb_cursor_open(t.txn, impl_->dbi, &c.cur); rc != 0) return failed("event log stats", rc);
  MDB_val k, v;
  if (mdb_cursor_get(c.cur, &k, &v, MDB_FIRST) == 0) {
    if (auto value = decode_value(view(v))) s.oldest_time_us = value->time_us;
  }
  if (mdb_cursor_get(c.cur, &k, &v, MDB_LAST) == 0) s.last = decode_key(view(k));
  return s;
}

Result<ReadEnd> EventLog::read(std::string& from, std::size_t max_entries, std::size_t max_bytes,
                               const std::function<void(const Key&, std::string_view)>& visit) const {
  Txn t;
  if (int rc = mdb_txn_begin(impl_->env, nullptr, MDB_RDONLY, &t.txn); rc != 0) return failed("event log read", rc);
  Cursor c;
  if (int rc = mdb_cursor_open(t.txn, impl_->dbi, &c.cur); rc != 0) return failed("event log read", rc);
  ReadEnd end;
  std::size_t bytes = 0;
  MDB_val k = val(from), v;
  int rc = mdb_cursor_get(c.cur, &k, &v, MDB_SET_RANGE);
  for (; rc == 0; rc = mdb_cursor_get(c.cur, &k, &v, MDB_NEXT)) {
    if (end.visited == max_entries || bytes >= max_bytes) break;
    const auto key = decode_key(view(k));
    if (!key) return Error("event log read: an entry has a key of the wrong size");
    visit(*key, view(v));
    ++end.visited;
    bytes += v.mv_size;
    from = encode_key(key->run_max, key->seq + 1);
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return failed("event log read", rc);
  if (rc == MDB_NOTFOUND) {
    end.at_end = true;
    if (mdb_cursor_get(c.cur, &k, &v, MDB_LAST) == 0) end.last_in_log = decode_key(view(k));
  }
  return end;
}

}  // namespace tarnwheel::replay
