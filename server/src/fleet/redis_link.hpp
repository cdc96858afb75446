// redis_link.hpp -- one blocking connection to the fleet's Redis master, reached directly or
// found through Sentinel, for a thread of its own (the writer's publisher, the reader).
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fleet/options.hpp"
#include "tarnwheel/error.hpp"

namespace tarnwheel::fleet {

struct ReplyFree {
  void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// The text of a string, status or error reply (empty for others).
inline std::string_view reply_text(const redisReply& r) noexcept {
  if (r.type != REDIS_REPLY_STRING && r.type != REDIS_REPLY_STATUS && r.type != REDIS_REPLY_ERROR) return {};
  return {r.str, r.len};
}

// Not thread-safe but for interrupt(): one thread uses the link, any thread may interrupt it.
class RedisLink {
 public:
  // `command_timeout` bounds every wait for a reply (a blocking read's own wait included,
  // so it must exceed any BLOCK asked for).
  RedisLink(FleetOptions options, std::chrono::milliseconds command_timeout);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Connects to the master: `redis` itself, or with `sentinels` the address the first
  // Sentinel that answers gives for `master_name`; either way the server must say it is a
  // master (ROLE), so that a demoted one is never written to or followed. Fails with why
  // (the address tried and the reason). After interrupt() it fails at once.
  Result<void> connect();
  bool connected() const noexcept { return ctx_ != nullptr; }
  void disconnect();
  // Where the link is connected ("127.0.0.1:6379", "unix:/run/redis.sock").
  const std::string& where() const noexcept { return where_; }

  // Sends one command and waits for its reply. A reply that is an error is a reply; only a
  // broken or timed-out connection fails, and disconnects.
  Result<Reply> command(std::span<const std::string_view> args);
  // Pipelining: queue commands, then take their replies in order (the first take sends
  // the queue in one write).
  void append(std::span<const std::string_view> args);
  Result<Reply> take();

  // Non-blocking use, for a link that threads hand over under a lock of their own (the
  // writer's publisher when it is live): with `blocking` false the socket never waits;
  // flush() writes what append() queued as far as the socket takes it now (true when all
  // of it went), pump() reads what has arrived, and ready() takes the next whole reply
  // when there is one. Their failures do not disconnect: the owner does.
  Result<void> set_blocking(bool blocking);
  Result<bool> flush();
  Result<void> pump();
  Result<std::optional<Reply>> ready();
  // The socket (-1 when not connected), to wait for it to take more.
  int fd() const noexcept { return ctx_ != nullptr ? ctx_->fd : -1; }

  // Ends the link's use for good: a wait in progress on another thread returns with an
  // error at once, and connect() fails from now on. For stopping the link's thread.
  void interrupt() noexcept;
  bool interrupted() const noexcept { return interrupted_.load(std::memory_order_acquire); }

 private:
  Result<void> connect_to(const std::string& host, int port, const std::string& unix_path);
  Result<std::pair<std::string, int>> ask_sentinels();
  Error failure(std::string_view what);

  FleetOptions options_;
  std::chrono::milliseconds command_timeout_;
  redisContext* ctx_ = nullptr;
  std::string where_;
  std::mutex fd_mu_;  // guards the descriptor interrupt() shuts down against its replacement
  int fd_ = -1;
  std::atomic<bool> interrupted_{false};
};

}  // namespace tarnwheel::fleet
