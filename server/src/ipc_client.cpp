// ipc_client.cpp -- the translator client: connect, stream frames into the hub, back off, repeat.
#include "ipc_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "file_kind.hpp"
#include "logging.hpp"
#include "tarnwheel/frame.hpp"
#include "tarnwheel/event.hpp"
#include "tarnwheel/text.hpp"

namespace tarnwheel {
namespace {

namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;
using Endpoint = asio::generic::stream_protocol::endpoint;

// From this many consecutive failures on, a failure is an ERROR rather than a WARN: by
// then the translator is not merely restarting, somebody has to look.
constexpr std::uint32_t UNREACHABLE_AFTER = 5;

constexpr std::string_view kConnected = "connected to translator";
constexpr std::string_view kClosedCleanly = "translator IPC closed cleanly, reconnecting";
constexpr std::string_view kConnectFailed = "translator IPC connect failed, retrying after backoff";
constexpr std::string_view kUnreachable =
    "translator IPC unreachable \xE2\x80\x94 is the translator running and RuntimeDirectory preserved?";
constexpr std::string_view kUndecodable = "failed to deserialise event from IPC";
constexpr std::string_view kUndecodableSuppressed = "failed to deserialise events from IPC, records suppressed";

// How one attempt ended: the translator closed the stream at a frame boundary, or the
// attempt failed (connect error or broken stream) with `err`.
struct CleanClose {};
struct Failure {
  std::string err;
};
using AttemptEnd = std::variant<CleanClose, Failure>;

// When the runtime cancels this task, a pending connect or read completes with
// operation_aborted; that is the task being dropped, not a translator failure, so it must
// not be counted or logged. Throws the abort so the coroutine unwinds like any cancelled one.
asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Connects `socket` to the translator. A Unix-domain connect completes at once or fails at
// once; in particular a listener whose backlog is full refuses with EAGAIN. Asio's
// async_connect would take EAGAIN for "in progress", wait for writability (which an
// unconnected Unix socket reports at once) and call a socket that was never connected a
// success, so the connect call is made here and only a genuine EINPROGRESS is waited for.
asio::awaitable<boost::system::error_code> connect(Socket& socket, const Endpoint& endpoint) {
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  if (::connect(socket.native_handle(), endpoint.data(), socklen_t(endpoint.size())) == 0) co_return ec;
  if (errno != EINPROGRESS) co_return boost::system::error_code(errno, boost::system::system_category());
  std::tie(ec) = co_await socket.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  co_return boost::system::error_code(so_error, boost::system::system_category());
}

// Undecodable payloads come at the translator's pace, and the decoder's error quotes what
// was sent (an unknown `kind` of 4 MB, say). So each record's `err` is clipped to
// UNDECODABLE_ERR_MAX bytes, and at most UNDECODABLE_PER_SECOND records are written per
// connection and second. Those held back are counted in one record, written when their
// second is over and the next frame arrives, or when the connection ends.
constexpr std::size_t UNDECODABLE_ERR_MAX = 300;
constexpr unsigned UNDECODABLE_PER_SECOND = 10;

class UndecodableRecords {
 public:
  // A payload that did not decode, with the decoder's error text.
  void report(std::string_view err) {
    if (limit_.admit()) log::error(log::target::ipc_client, kUndecodable, {{"err", log::Disp{clip_text(err, UNDECODABLE_ERR_MAX)}}});
  }
  // After any other frame, and with `ended` when the connection ends: reports the records
  // held back once their second is over (at once when ended). One test when none are held.
  void catch_up(bool ended = false) {
    if (limit_.holding()) limit_.catch_up(ended ? log::LimitedRecord::Clock::time_point::max() : log::LimitedRecord::Clock::now());
  }

 private:
  log::LimitedRecord limit_{log::Level::error, log::target::ipc_client, kUndecodableSuppressed, UNDECODABLE_PER_SECOND};
};

// Events of one burst sent into the hub before its waiting receivers are woken. Why: a
// wake-up resumes every idle session, so waking once per event of a burst costs a resume
// per session per event where one per burst delivers the same events in the same order.
// The bound keeps the delay of the burst's first event to a few microseconds of decoding.
constexpr unsigned MAX_EVENTS_PER_WAKE = 32;

// Intake waits for the daemon's own consumers (HubPacer: the dispatchers and the event
// log's writer) once the slowest is half the ring behind, and resumes at a quarter, so
// that a saturated core is shared between reading events and delivering them instead of
// the ring lapping subscribers that keep up: the translator's socket buffers the rest,
// and the translator slows down as the peer of a single-threaded server would make it.
// The wait polls: the dispatchers run on any worker, and a short timer is cheaper than a
// wake-up from each of their passes for a state that only a saturated daemon reaches. A
// pacer stuck for PACE_STALL (a disk that does not keep up) does not hold intake.
constexpr std::chrono::microseconds PACE_POLL{200};
// Input waiting in the translator's socket from which intake counts as streaming: a few
// dozen events, more than a fixed-rate translator ever leaves between two reads.
constexpr std::size_t STREAMING_BYTES = 16 * 1024;
constexpr std::chrono::milliseconds PACE_STALL{100};

asio::awaitable<void> wait_for_pacers(HubSender& hub) {
  const std::uint64_t resume_at = hub.capacity() / 4;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (hub.pacers_behind(std::chrono::steady_clock::now(), PACE_STALL) > resume_at) {
    timer.expires_after(PACE_POLL);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Reads frames from the connected socket until the attempt ends. Every payload is decoded
// once; a decodable one is moved into the hub (dropped without a trace when nobody is
// subscribed), an undecodable one is logged (see UndecodableRecords) and skipped without
// ending the connection. Receivers are woken before every read that may wait, so a
// deferred wake never waits on the translator.
asio::awaitable<AttemptEnd> stream_events(Socket& socket, HubSender& hub, TranslatorLink& link) {
  FrameReader reader;
  UndecodableRecords undecodable;
  unsigned unwoken = 0;  // events sent with the wake-up deferred
  const std::uint64_t pace_window = hub.capacity() / 2;
  for (;;) {
    if (unwoken > 0 && !reader.has_complete_frame()) {
      hub.wake_receivers();
      unwoken = 0;
    }
    if (!reader.has_complete_frame()) {
      if (hub.pacers_behind(std::chrono::steady_clock::now(), PACE_STALL) > pace_window)
        co_await wait_for_pacers(hub);
      // About to read: a socket holding a burst's worth lets the dispatchers gather it.
      boost::system::error_code ec;
      hub.set_streaming(socket.available(ec) >= STREAMING_BYTES && !ec);
    }
    FrameOutcome outcome = co_await read_frame(socket, reader);
    if (auto* frame = std::get_if<Frame>(&outcome)) {
      Result<Event> event = decode_event(frame->payload);
      if (!event.ok()) {
        link.count_undecodable();
        undecodable.report(event.error().message);
        continue;
      }
      link.count_event();
      undecodable.catch_up();
      const bool defer = unwoken + 1 < MAX_EVENTS_PER_WAKE && reader.has_complete_frame();
      auto sent = hub.send(std::move(event).value(), defer ? HubSender::Wake::later : HubSender::Wake::now);
      if (std::holds_alternative<NoReceivers>(sent)) continue;
      unwoken = defer ? unwoken + 1 : 0;
      continue;
    }
    if (unwoken > 0) hub.wake_receivers();
    undecodable.catch_up(true);
    if (std::holds_alternative<EndOfStream>(outcome)) co_return CleanClose{};
    co_await throw_if_cancelled();
    co_return Failure{std::move(std::get<FrameError>(outcome).message)};
  }
}

// A failed connect in words. Something other than a socket at the path is refused by the
// kernel as a socket nobody listens on is ("Connection refused"); what it really is tells
// the operator what to remove.
std::string connect_error(const boost::system::error_code& ec, const std::string& path) {
  struct stat st {};
  if (ec != asio::error::connection_refused || path.empty() || path.front() == '\0' ||
      ::stat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode))
    return ec.message();
  return "not a socket (" + std::string(file_kind(st.st_mode)) + ")";
}

// One attempt: connect, then stream until the connection ends. `link` reads connected
// from just before the "connected" record until the stream ends, and is cleared before
// the end is reported: /health must not say ok through the pause that follows a lost connection.
asio::awaitable<AttemptEnd> run_attempt(const Result<Endpoint>& endpoint, const std::string& path,
                                        HubSender& hub, TranslatorLink& link) {
  link.set_connected(false);
  if (!endpoint.ok()) co_return Failure{endpoint.error().message};

  Socket socket(co_await asio::this_coro::executor);
  if (auto ec = co_await connect(socket, *endpoint)) {
    co_await throw_if_cancelled();
    co_return Failure{connect_error(ec, path)};
  }
  // Connected before the record says so: whoever reads the record finds the link up.
  link.set_connected(true);
  log::info(log::target::ipc_client, kConnected, {{"path", log::Disp{path}}});
  AttemptEnd end = co_await stream_events(socket, hub, link);
  link.set_connected(false);
  co_return end;
}

}  // namespace

Result<Endpoint> unix_endpoint(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = !path.empty() && path.front() == '\0';
  if (path.find('\0', 1) != std::string_view::npos)
    return Error("paths must not contain interior null bytes");
  // A file-system path needs room for its terminating NUL; an abstract name does not.
  const std::size_t room = sizeof(addr.sun_path) - (abstract ? 0 : 1);
  if (path.size() > room) return Error("path must be shorter than SUN_LEN");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const std::size_t len = offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1);
  return Endpoint(&addr, len, SOCK_STREAM);
}

// The reconnect loop. Never returns: every failure is logged, counted and followed by a
// pause. Only a clean close resets the count and the pause, because a translator that
// accepts and then breaks the stream is as broken as one that cannot be reached.
asio::awaitable<Result<void>> run_translator_client(std::string socket_path, HubSender hub,
                                                    std::shared_ptr<TranslatorLink> link, BackoffPolicy policy) {
  const Result<Endpoint> endpoint = unix_endpoint(socket_path);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds backoff = policy.initial;
  std::uint32_t consecutive_failures = 0;

  for (;;) {
    AttemptEnd end = co_await run_attempt(endpoint, socket_path, hub, *link);
    if (std::holds_alternative<CleanClose>(end)) {
      log::warn(log::target::ipc_client, kClosedCleanly);
      backoff = policy.initial;
      consecutive_failures = 0;
    } else {
      const std::string& err = std::get<Failure>(end).err;
      if (consecutive_failures < UINT32_MAX) ++consecutive_failures;
      const std::string_view message = consecutive_failures < UNREACHABLE_AFTER ? kConnectFailed : kUnreachable;
      const log::Level level = consecutive_failures < UNREACHABLE_AFTER ? log::Level::warn : log::Level::error;
      log::record(level, log::target::ipc_client, message,
                  {{"err", log::Disp{err}},
                   {"path", log::Disp{socket_path}},
                   {"consecutive_failures", consecutive_failures}});
    }
    timer.expires_after(backoff);
    co_await timer.async_wait(asio::use_awaitable);
    backoff = std::min(backoff * 2, policy.max);
  }
}

}  // namespace tarnwheel
