// redis_link.cpp -- connecting to the fleet's Redis master (directly or through Sentinel),
// commands and pipelines over hiredis's blocking context.
#include "fleet/redis_link.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include <fmt/format.h>

#include "config.hpp"

namespace tarnwheel::fleet {
namespace {

// How long a connect may take, to the master or to one Sentinel. A Sentinel that does not
// answer within it is passed over for the next one.
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{1000};

// Splits milliseconds into seconds and microseconds: 1500 ms gives {1, 500000}, and 1000 ms gives
// {1, 0}.
timeval to_timeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

// A command's arguments as hiredis takes them, without allocating: the fleet's commands
// have a dozen arguments at most.
struct Argv {
  // Only the first MAX arguments are kept, and n counts them. The pointers refer to the callers'
  // strings, which are not copied, so those views must stay alive until hiredis has formatted the
  // command within the same call.
  static constexpr std::size_t MAX = 16;
  const char* ptr[MAX];
  size_t len[MAX];
  int n = 0;
  explicit Argv(std::span<const std::string_view> args) {
    for (std::string_view a : args.first(std::min(args.size(), MAX))) {
      ptr[n] = a.data();
      len[n++] = a.size();
    }
  }
};

// Sends `args` on `c` and waits for the reply; null when the connection failed.
Reply run(redisContext* c, std::span<const std::string_view> args) {
  Argv a(args);
  return Reply(static_cast<redisReply*>(redisCommandArgv(c, a.n, a.ptr, a.len)));
}

}  // namespace

RedisLink::RedisLink(FleetOptions options, std::chrono::milliseconds command_timeout)
    : options_(std::move(options)), command_timeout_(command_timeout) {}

RedisLink::~RedisLink() { disconnect(); }

// Does nothing when there is no context. fd_ is cleared under fd_mu_ before redisFree closes the
// socket, so a concurrent interrupt() never shuts down a descriptor that is already closed and
// possibly reused.
void RedisLink::disconnect() {
  if (ctx_ == nullptr) return;
  {
    std::lock_guard lk(fd_mu_);
    fd_ = -1;
  }
  redisFree(ctx_);
  ctx_ = nullptr;
}

// May be called from another thread. The flag is set first so that a connect in progress sees it
// when connect_to publishes fd_. shutdown makes a blocked read or write on the socket return at
// once, which ends the owning thread's wait.
void RedisLink::interrupt() noexcept {
  interrupted_.store(true, std::memory_order_release);
  std::lock_guard lk(fd_mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Copies hiredis's error text before disconnect frees the context, and says "connection lost" when
// none was recorded. The link is always left disconnected.
Error RedisLink::failure(std::string_view what) {
  std::string why = ctx_ != nullptr && ctx_->err != 0 ? std::string(ctx_->errstr) : std::string("connection lost");
  disconnect();
  return Error(fmt::format("{}: {}", what, why));
}

Result<void> RedisLink::connect_to(const std::string& host, int port, const std::string& unix_path) {
  disconnect();
  // An IPv6 host is bracketed: host "::1" on port 6379 gives "[::1]:6379". A Unix socket gives
  // "unix:" followed by its path.
  where_ = unix_path.empty() ? (host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                    : fmt::format("{}:{}", host, port))
                             : "unix:" + unix_path;
  redisContext* c = unix_path.empty() ? redisConnectWithTimeout(host.c_str(), port, to_timeval(CONNECT_TIMEOUT))
                                      : redisConnectUnixWithTimeout(unix_path.c_str(), to_timeval(CONNECT_TIMEOUT));
  if (c == nullptr) return Error(fmt::format("{}: cannot allocate a Redis context", where_));
  if (c->err != 0) {
    Error e(fmt::format("{}: {}", where_, c->errstr));
    redisFree(c);
    return e;
  }
  // From here the command timeout bounds each blocking read and write, in place of the connect
  // timeout. Keep-alive applies only to TCP.
  redisSetTimeout(c, to_timeval(command_timeout_));
  if (unix_path.empty()) redisEnableKeepAlive(c);
  ctx_ = c;
  {
    std::lock_guard lk(fd_mu_);
    fd_ = c->fd;
    // An interrupt between the check in connect() and here must still end the wait.
    if (interrupted_.load(std::memory_order_acquire)) ::shutdown(fd_, SHUT_RDWR);
  }
  // A replica (a demoted master after a failover, or a Sentinel's stale answer) takes no
  // writes and lags the master: only a master is used.
  const std::string_view role[] = {"ROLE"};
  Reply r = run(ctx_, role);
  if (!r) return failure(where_);
  // The first element of ROLE's array reply names the role, and only "master" keeps the link.
  if (r->type == REDIS_REPLY_ARRAY && r->elements > 0 && reply_text(*r->element[0]) == "master") return {};
  // For a reply that is not an array, such as an error reply, its own text is quoted instead.
  const std::string said = r->type == REDIS_REPLY_ARRAY && r->elements > 0 ? std::string(reply_text(*r->element[0]))
                                                                           : std::string(reply_text(*r));
  disconnect();
  return Error(fmt::format("{}: not a master (ROLE says {})", where_, said.empty() ? "nothing" : said));
}

// Asks each configured Sentinel in turn over a short-lived connection. The first one that gives a
// non-empty host and a positive port wins. Each failure is added to `reasons`, so the final error
// names every Sentinel's answer.
Result<std::pair<std::string, int>> RedisLink::ask_sentinels() {
  std::string reasons;
  for (const std::string& s : options_.sentinels) {
    auto addr = parse_redis_address(s);
    if (!addr) continue;  // refused when the configuration was loaded
    redisContext* c = redisConnectWithTimeout(addr->host.c_str(), addr->port, to_timeval(CONNECT_TIMEOUT));
    if (c == nullptr || c->err != 0) {
      reasons += fmt::format("; {}: {}", s, c != nullptr ? c->errstr : "cannot allocate a context");
      if (c != nullptr) redisFree(c);
      continue;
    }
    redisSetTimeout(c, to_timeval(CONNECT_TIMEOUT));
    const std::string_view ask[] = {"SENTINEL", "get-master-addr-by-name", options_.master_name};
    Reply r = run(c, ask);
    redisFree(c);
    if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 2) {
      const std::string host(reply_text(*r->element[0]));
      // atoi gives 0 for non-numeric text, which the check below rejects.
      const int port = std::atoi(std::string(reply_text(*r->element[1])).c_str());
      if (!host.empty() && port > 0) return std::pair{host, port};
    }
    reasons += fmt::format("; {}: {}", s, r ? "does not know master " + options_.master_name : "no answer");
  }
  return Error(fmt::format("no Sentinel gave the address of master {}{}", options_.master_name, reasons));
}

// Connects to the configured address when no Sentinel is listed, else to the master the Sentinels
// name. In both cases connect_to then confirms the role.
Result<void> RedisLink::connect() {
  if (interrupted()) return Error("stopping");
  if (options_.sentinels.empty()) {
    auto addr = parse_redis_address(options_.redis);
    if (!addr) return Error(fmt::format("{}: {}", options_.redis, addr.error().message));
    return connect_to(addr->host, addr->port, addr->unix_path);
  }
  auto master = ask_sentinels();
  if (!master) return std::move(master).error();
  return connect_to(master->first, master->second, {});
}

// A blocking round trip. On a null reply the link is disconnected, so the caller must connect
// again before the next command.
Result<Reply> RedisLink::command(std::span<const std::string_view> args) {
  if (ctx_ == nullptr) return Error("not connected");
  Reply r = run(ctx_, args);
  if (!r) return failure(where_);
  return r;
}

// Only queues the command in hiredis's output buffer, and does nothing when disconnected. Any
// failure shows up at flush, take or pump.
void RedisLink::append(std::span<const std::string_view> args) {
  if (ctx_ == nullptr) return;
  Argv a(args);
  redisAppendCommandArgv(ctx_, a.n, a.ptr, a.len);
}

// Sends whatever is queued and waits for the next reply, in the order the commands were appended.
// A failure disconnects the link.
Result<Reply> RedisLink::take() {
  if (ctx_ == nullptr) return Error("not connected");
  void* reply = nullptr;
  if (redisGetReply(ctx_, &reply) != REDIS_OK || reply == nullptr) return failure(where_);
  return Reply(static_cast<redisReply*>(reply));
}

// Keeps the socket's O_NONBLOCK and the context's REDIS_BLOCK in step. Without that, hiredis would
// treat a would-block on a non-blocking socket as an error.
Result<void> RedisLink::set_blocking(bool blocking) {
  if (ctx_ == nullptr) return Error("not connected");
  const int flags = ::fcntl(ctx_->fd, F_GETFL);
  if (flags < 0 || ::fcntl(ctx_->fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) < 0)
    return Error(fmt::format("{}: cannot change the socket's blocking mode", where_));
  // hiredis reads a would-block as "later" only without REDIS_BLOCK.
  if (blocking) ctx_->flags |= REDIS_BLOCK;
  else ctx_->flags &= ~REDIS_BLOCK;
  return {};
}

// Writes as much of the output buffer as the socket takes. Returns true when the buffer is empty,
// and false when part remains because a non-blocking socket was full.
Result<bool> RedisLink::flush() {
  if (ctx_ == nullptr) return Error("not connected");
  int done = 0;
  if (redisBufferWrite(ctx_, &done) != REDIS_OK) return Error(fmt::format("{}: {}", where_, ctx_->errstr));
  return done != 0;
}

// Reads the bytes that have arrived into hiredis's reader without parsing them. Unlike command and
// take, a failure here leaves the context in place.
Result<void> RedisLink::pump() {
  if (ctx_ == nullptr) return Error("not connected");
  if (redisBufferRead(ctx_) != REDIS_OK) return Error(fmt::format("{}: {}", where_, ctx_->errstr));
  return {};
}

// Parses one complete reply from bytes already read, without touching the socket. Returns an empty
// optional while none is complete, so callers alternate it with pump.
Result<std::optional<Reply>> RedisLink::ready() {
  if (ctx_ == nullptr) return Error("not connected");
  void* reply = nullptr;
  if (redisGetReplyFromReader(ctx_, &reply) != REDIS_OK) return Error(fmt::format("{}: {}", where_, ctx_->errstr));
  if (reply == nullptr) return std::optional<Reply>();
  return std::optional<Reply>(Reply(static_cast<redisReply*>(reply)));
}

}  // namespace tarnwheel::fleet
