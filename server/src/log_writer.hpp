// log_writer.hpp -- the log's way out: a bounded queue of lines that one thread of its own
// writes to standard output, and one-line notices on standard error that never wait.
//
// Why a thread of its own: standard output may be a pipe that its reader has stopped
// reading. Written from the threads that make the records, a full pipe would stall them
// (the translator client, the sessions, the supervisor on SIGINT). Here a record costs its
// maker one short lock and a copy; when the writer falls behind by a whole queue, records
// are dropped and each gets its notice.
//
// Written here rather than taken from spdlog's asynchronous mode (Debian's libspdlog):
// its sinks write standard output with blocking writes, so its thread, and at exit the
// process, would wait on a stopped reader, and a full queue of it blocks the caller or
// overwrites older records without a word.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwheel::log {

// An output descriptor written without ever blocking the caller. The descriptor's own flags
// are left alone: its open file description is shared with whoever started the process (a
// shell's terminal, a supervisor's pipe), and O_NONBLOCK set there would change their
// writes too. So a pipe, FIFO or terminal is reopened through /proc/self/fd as a description
// of our own with O_NONBLOCK; a socket is sent to with MSG_DONTWAIT; a regular file, which
// never waits for a reader, is written as it is.
class NonBlockingOutput {
 public:
  explicit NonBlockingOutput(int fd);
  ~NonBlockingOutput();
  NonBlockingOutput(const NonBlockingOutput&) = delete;
  NonBlockingOutput& operator=(const NonBlockingOutput&) = delete;

  // Bytes written (possibly fewer than `n`), or -1 with errno; EAGAIN when the output takes
  // nothing now. A pipe without reader raises SIGPIPE (the daemon ignores it) and EPIPE.
  ssize_t write(const char* data, std::size_t n) const;
  // The descriptor to poll for room (POLLOUT).
  int poll_fd() const { return own_ >= 0 ? own_ : fd_; }
  // Whether this still describes what `fd` refers to (standard error may be redirected).
  bool same_file(int fd) const;
  // Whether both write to one file (standard output and error often are one pipe).
  bool same_file(const NonBlockingOutput& other) const;

 private:
  int fd_;
  int own_ = -1;        // our non-blocking description of the same pipe or terminal
  bool socket_ = false;
  std::uint64_t dev_ = 0, ino_ = 0;
};

// Writes one line (ending in a line feed) to standard error at once, or drops it: never
// waits for standard error's reader. For reports beside the log (a task's fault, a record
// lost). It writes through a NonBlockingOutput on standard error, rebuilt whenever standard
// error is redirected. Lines never interleave, not even when standard error is the log's
// own file: a line an output took only part of is finished before anything else goes into
// that file, and a notice that would have to wait for that is dropped.
void notice(std::string_view line);

// How long the records still queued at exit may take to reach standard output: at most
// EXIT_FLUSH_LIMIT in all, and no longer than EXIT_FLUSH_STALL in which it takes nothing.
// A live reader (a terminal, journald, a shipper) drains a full queue in milliseconds; a
// reader that has stopped must not hold up the end of the process.
inline constexpr std::chrono::milliseconds EXIT_FLUSH_LIMIT{2000};
inline constexpr std::chrono::milliseconds EXIT_FLUSH_STALL{500};

// Lines queued by any thread and written in order, by a thread of its own, to `fd`.
//
// Invariants: lines are written whole and in the order their pushes took the lock, so the
// order of each thread's records is kept; at most `Limits::bytes` bytes and
// `Limits::records` lines wait at a time (counting those the writer has taken and not yet
// written); nothing is queued after a push with `last`. Cost of a push: one lock, one copy
// of the line, and a wake-up of the writer only when it sleeps.
class LineWriter {
 public:
  struct Limits {
    std::size_t bytes = std::size_t{1} << 20;
    std::size_t records = 8192;
  };
  // Where a record's message lies within its line: named by the notice if the record is lost.
  struct MessageAt {
    std::size_t begin = 0;
    std::size_t size = 0;
  };

  // Starts the writer thread; throws std::system_error when it cannot.
  LineWriter(int fd, Limits limits);
  // Stops as below, but waits for the writer thread however long it takes (unless stop()
  // has already left it to the process's end).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` unless the writer is closed. When the queue is full the line is dropped
  // and counted, with a notice on standard error naming its message; a `last` line is never
  // dropped for want of room. A `last` push closes the writer behind it.
  void push(std::string_view line, MessageAt message, bool last);
  // Closes the writer without a line: later pushes are dropped without a trace.
  void close();

  // Waits until every queued line has been written, at most `limit` in all, and gives up
  // sooner when the output has taken nothing for `stall` (nobody reads it). Giving up is
  // final: what is still queued is dropped with one notice saying how many records were
  // lost, and nothing more is written. Returns whether everything was written.
  bool flush(std::chrono::milliseconds limit, std::chrono::milliseconds stall);
  // Flushes within the exit bounds, then ends the writer thread: nothing more is written.
  // Idempotent. A writer stuck in a blocking write (an output that could not be made
  // non-blocking) is left to the end of the process.
  void stop();

 private:
  struct Mark {
    std::size_t end;  // one past the line's last byte in its buffer
    MessageAt message;
  };

  void run();
  void write_batch(const std::string& batch, const std::vector<Mark>& marks);
  bool wait_for_room();
  void abandon(std::unique_lock<std::mutex>& lock);
  bool end_writer();
  void report_lost(std::string_view why, std::string_view message);

  NonBlockingOutput out_;
  const Limits limits_;

  std::mutex mu_;
  std::condition_variable work_;      // the writer waits here for lines
  std::condition_variable progress_;  // flush waits here for the writer
  std::string queued_;                // guarded by mu_
  std::vector<Mark> marks_;           // guarded by mu_; one per queued line
  std::size_t taken_bytes_ = 0;       // guarded by mu_; the writer's current batch
  std::size_t taken_records_ = 0;     // guarded by mu_
  bool writer_asleep_ = false;        // guarded by mu_
  bool writer_done_ = false;          // guarded by mu_; the thread has left its loop
  bool closed_ = false;               // guarded by mu_; set by a last push, close or abandon
  std::atomic<bool> abandoned_{false};  // set under mu_ when flush gives up or at destruction

  std::atomic<std::uint64_t> written_{0};        // bytes written so far
  std::atomic<std::size_t> batch_unwritten_{0};  // lines of the current batch not yet written whole
  std::atomic<std::uint64_t> lost_{0};           // records lost so far, for the notices
  int wake_fd_ = -1;  // eventfd that ends the writer's wait for room
  std::thread thread_;
  bool detached_ = false;  // stop() left a stuck writer to the process's end
};

}  // namespace tarnwheel::log
