// log_writer.cpp -- the log's writer thread with its bounded queue, and non-blocking
// notices on standard error.
#include "log_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace tarnwheel::log {

// ---------------------------------------------------------------------------------------
// NonBlockingOutput
// ---------------------------------------------------------------------------------------

NonBlockingOutput::NonBlockingOutput(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;  // writes will fail with the reason
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (S_ISSOCK(st.st_mode)) {
    socket_ = true;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // Without /proc (or for a FIFO whose reader is gone) the descriptor is used as it is;
    // its writes may then wait, which only the writer thread would feel.
    own_ = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
}

NonBlockingOutput::~NonBlockingOutput() {
  if (own_ >= 0) ::close(own_);
}

ssize_t NonBlockingOutput::write(const char* data, std::size_t n) const {
  for (;;) {
    const ssize_t r = socket_ ? ::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(poll_fd(), data, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool NonBlockingOutput::same_file(int fd) const {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

bool NonBlockingOutput::same_file(const NonBlockingOutput& other) const {
  return dev_ == other.dev_ && ino_ == other.ino_;
}

// ---------------------------------------------------------------------------------------
// Sharing a file between the log and the notices
// ---------------------------------------------------------------------------------------

namespace {

// Standard output and standard error are often one file (`2>&1`, a service manager's
// stream). A non-blocking write to a pipe or socket may take only part of what it is
// given, so a line of either kind can be left cut until its rest gets room; nothing else
// may be written into that file meanwhile. Every write of the log writer and of a notice
// happens under `mu`, and each side finishes its own cut line before anything else goes
// into a shared file. Never freed: notices may come from any thread until the process ends.
struct Outputs {
  std::mutex mu;
  std::unique_ptr<NonBlockingOutput> err;  // standard error; rebuilt when it is redirected
  std::string err_rest;                    // the cut notice's unwritten rest
  const NonBlockingOutput* cut_log = nullptr;  // the output whose last log line is cut
};

Outputs& outputs() {
  static Outputs* state = new Outputs;
  return *state;
}

// Writes what it can of `text` to standard error; returns the bytes written.
std::size_t put_err(Outputs& o, std::string_view text) {
  const ssize_t n = o.err->write(text.data(), text.size());
  return n > 0 ? std::size_t(n) : 0;
}

}  // namespace

void notice(std::string_view line) {
  Outputs& o = outputs();
  std::lock_guard lock(o.mu);
  if (!o.err || !o.err->same_file(STDERR_FILENO)) {
    o.err = std::make_unique<NonBlockingOutput>(STDERR_FILENO);
    o.err_rest.clear();
  }
  // Dropped while a log line is cut in the same file, or while the last notice is.
  if (o.cut_log != nullptr && o.cut_log->same_file(*o.err)) return;
  if (!o.err_rest.empty()) {
    o.err_rest.erase(0, put_err(o, o.err_rest));
    if (!o.err_rest.empty()) return;
  }
  const std::size_t n = put_err(o, line);
  if (n > 0 && n < line.size()) o.err_rest.assign(line.substr(n));
}

// ---------------------------------------------------------------------------------------
// LineWriter
// ---------------------------------------------------------------------------------------

LineWriter::LineWriter(int fd, Limits limits) : out_(fd), limits_(limits) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "log writer eventfd");
  thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
  if (detached_) return;  // the thread may still use all of this: left to the process's end
  if (thread_.joinable()) {
    end_writer();
    thread_.join();
  }
  ::close(wake_fd_);
}

void LineWriter::stop() {
  if (!thread_.joinable()) return;
  if (end_writer()) {
    thread_.join();
  } else {
    thread_.detach();
    detached_ = true;
  }
}

// Flushes within the exit bounds and abandons the writer; returns whether its thread has
// left its loop (it leaves at once unless stuck in a blocking write).
bool LineWriter::end_writer() {
  flush(EXIT_FLUSH_LIMIT, EXIT_FLUSH_STALL);
  std::unique_lock lock(mu_);
  if (!abandoned_) abandon(lock);
  return writer_done_;
}

void LineWriter::push(std::string_view line, MessageAt message, bool last) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = last;
  const bool full = queued_.size() + taken_bytes_ + line.size() > limits_.bytes ||
                    marks_.size() + taken_records_ >= limits_.records;
  if (full && !last) {
    lock.unlock();
    report_lost("standard output is not keeping up", line.substr(message.begin, message.size));
    return;
  }
  queued_ += line;
  marks_.push_back({queued_.size(), message});
  const bool wake = writer_asleep_;
  lock.unlock();
  if (wake) work_.notify_one();
}

void LineWriter::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void LineWriter::run() {
  // Signals are for the other threads: SIGINT is the supervisor's, and a SIGPIPE for a
  // reader that went away stays pending here while the write fails with EPIPE.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  pthread_setname_np(pthread_self(), "tarnwheel-log");

  std::string batch;
  std::vector<Mark> marks;
  std::unique_lock lock(mu_);
  for (;;) {
    taken_bytes_ = taken_records_ = 0;
    progress_.notify_all();
    while (queued_.empty() && !abandoned_) {
      writer_asleep_ = true;
      work_.wait(lock);
      writer_asleep_ = false;
    }
    if (abandoned_) break;
    batch.swap(queued_);
    marks.swap(marks_);
    taken_bytes_ = batch.size();
    taken_records_ = marks.size();
    batch_unwritten_.store(marks.size(), std::memory_order_relaxed);
    lock.unlock();
    write_batch(batch, marks);
    batch.clear();
    marks.clear();
    lock.lock();
  }
  writer_done_ = true;
  progress_.notify_all();
}

// Writes the lines of one batch in order. A line the output refuses is lost with its
// notice and the next one is tried, so a passing failure (a full disk) loses only what
// was written during it. Stops early when abandoned.
void LineWriter::write_batch(const std::string& batch, const std::vector<Mark>& marks) {
  std::size_t done = 0;  // bytes of the batch written
  std::size_t line = 0;  // the first line not yet written whole
  const auto passed = [&](std::size_t upto) {
    done = upto;
    while (line < marks.size() && marks[line].end <= done) {
      ++line;
      batch_unwritten_.fetch_sub(1, std::memory_order_relaxed);
    }
  };
  Outputs& shared = outputs();
  const auto line_begin = [&] { return line == 0 ? std::size_t{0} : marks[line - 1].end; };
  while (done < batch.size() && !abandoned_.load(std::memory_order_relaxed)) {
    ssize_t n;
    int err = 0;
    {
      std::lock_guard lock(shared.mu);
      const bool shares_err = shared.err && shared.err->same_file(out_);
      if (shares_err && !shared.err_rest.empty()) {
        shared.err_rest.erase(0, put_err(shared, shared.err_rest));  // a cut notice goes first
      }
      if (shares_err && !shared.err_rest.empty()) {
        n = -1;
        err = EAGAIN;
      } else {
        n = out_.write(batch.data() + done, batch.size() - done);
        err = n < 0 ? errno : 0;
        if (n > 0) {
          passed(done + std::size_t(n));
          shared.cut_log = done > line_begin() ? &out_ : nullptr;
        } else if (err != EAGAIN) {
          shared.cut_log = nullptr;  // the line is given up below: its rest never comes
        }
      }
    }
    if (n > 0) {
      written_.fetch_add(std::uint64_t(n), std::memory_order_relaxed);
      continue;
    }
    if (err == EAGAIN) {
      if (!wait_for_room()) break;
      continue;
    }
    // The line is lost, cut or not written at all; the next one is tried.
    const MessageAt m = marks[line].message;
    report_lost(fmt::format("cannot write to standard output ({})", std::strerror(err != 0 ? err : EIO)),
                std::string_view(batch).substr(line_begin() + m.begin, m.size));
    passed(marks[line].end);
  }
  std::lock_guard lock(shared.mu);
  if (shared.cut_log == &out_) shared.cut_log = nullptr;  // abandoned: the rest never comes
}

// Waits until the output has room again; false when the writer was abandoned meanwhile.
bool LineWriter::wait_for_room() {
  pollfd fds[2] = {{out_.poll_fd(), POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return !abandoned_.load(std::memory_order_relaxed);
}

// Stops the writer for good: nothing more is queued or written. Called with `lock` held.
void LineWriter::abandon(std::unique_lock<std::mutex>& lock) {
  abandoned_ = true;
  closed_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto w = ::write(wake_fd_, &one, sizeof one);
  work_.notify_all();
  // The writer leaves a write or a wait for room at once; a blocking output (no /proc)
  // may hold it longer, and then the process ends around it.
  progress_.wait_for(lock, std::chrono::milliseconds(100), [this] { return writer_done_; });
}

bool LineWriter::flush(std::chrono::milliseconds limit, std::chrono::milliseconds stall) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last_progress = start;
  std::uint64_t last_written = written_.load(std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  while (!abandoned_ && !(queued_.empty() && taken_records_ == 0)) {
    progress_.wait_for(lock, std::chrono::milliseconds(10));
    const auto now = Clock::now();
    if (const std::uint64_t w = written_.load(std::memory_order_relaxed); w != last_written) {
      last_written = w;
      last_progress = now;
    }
    const bool too_long = now - start >= limit;
    if (!too_long && now - last_progress < stall) continue;
    abandon(lock);
    const std::size_t given_up = marks_.size() + batch_unwritten_.load(std::memory_order_relaxed);
    marks_.clear();
    queued_.clear();
    lock.unlock();
    if (given_up == 0) return true;
    const std::uint64_t total = lost_.fetch_add(given_up, std::memory_order_relaxed) + given_up;
    notice(fmt::format("tarnwheel-server: {} log records lost ({} in all), standard output {}\n", given_up, total,
                       too_long ? "did not take them in time at exit" : "was not read at exit"));
    return false;
  }
  return !abandoned_;
}

void LineWriter::report_lost(std::string_view why, std::string_view message) {
  const std::uint64_t total = lost_.fetch_add(1, std::memory_order_relaxed) + 1;
  notice(fmt::format("tarnwheel-server: log record lost ({} in all), {}: {}\n", total, why, message));
}

}  // namespace tarnwheel::log
