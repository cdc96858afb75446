// session.cpp -- the subscriber session: hub -> filter -> pre-framed WebSocket messages
// written straight on the TCP socket, several per system call when the session is behind.
#include "ws_server/session.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.hpp"
#include "metrics.hpp"
#include "ws_server/wire.hpp"

namespace tarnwheel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

enum class EndReason { send_error, upstream_closed };

std::string_view to_string(EndReason r) noexcept {
  return r == EndReason::send_error ? "send_error" : "upstream_closed";
}

// Why writes are batched, and why the batch is bounded: one system call per message is
// the throughput ceiling on these hosts, so a session that is behind sends every event
// already waiting in the hub in one vectored write. The bound keeps that write to one
// sendmsg (2 iovecs per message, well under IOV_MAX), keeps the events a batch pins in
// memory small (1 MiB of payload), and keeps the metrics and the send bound current:
// a batch is counted only once all of it has been written.
constexpr std::size_t MAX_BATCH_MESSAGES = 64;
constexpr std::size_t MAX_BATCH_BYTES = 1 << 20;

// Messages framed and waiting to be written: header buffers interleaved with the
// events' shared payload buffers, in hub order. Fixed storage, reused for every batch.
struct Batch {
  std::array<EventRef, MAX_BATCH_MESSAGES> events;  // keep the payloads alive until written
  std::array<std::array<std::uint8_t, ws::MAX_FRAME_HEADER>, MAX_BATCH_MESSAGES> headers;
  std::array<std::size_t, MAX_BATCH_MESSAGES> payload_len;
  std::array<iovec, 2 * MAX_BATCH_MESSAGES> iov;
  std::size_t count = 0;
  std::size_t bytes = 0;

  bool full() const noexcept { return count == MAX_BATCH_MESSAGES || bytes >= MAX_BATCH_BYTES; }

  void add(EventRef ev, ws::Opcode op, const std::string& payload) noexcept {
    auto& header = headers[count];
    std::size_t header_len = ws::write_frame_header(op, payload.size(), header.data());
    iov[2 * count] = {header.data(), header_len};
    iov[2 * count + 1] = {const_cast<char*>(payload.data()), payload.size()};
    payload_len[count] = payload.size();
    events[count] = std::move(ev);
    bytes += payload.size();
    ++count;
  }

  void clear() noexcept {
    for (std::size_t i = 0; i < count; ++i) events[i].reset();
    count = 0;
    bytes = 0;
  }
};

class Session {
 public:
  Session(tcp::socket connection, WantedSet collections, WantedSet dids, std::shared_ptr<const WsServerState> state,
          bool compress)
      : socket_(std::move(connection)),
        timer_(socket_.get_executor()),
        collections_(std::move(collections)),
        dids_(std::move(dids)),
        state_(std::move(state)),
        compress_(compress) {}

  // The whole life of the session; one exit counts it out.
  asio::awaitable<void> run() {
    metrics::subscribers_connected().inc();
    metrics::subscribers_total().with("opened").inc();
    log::info(log::target::ws_server, "subscriber connected", {{"compress", compress_}});
    receiver_.emplace(state_->hub.subscribe());

    EndReason reason = EndReason::send_error;
    try {
      reason = co_await stream_events();
    } catch (const std::exception& e) {
      // Must never happen (out of memory); end like a failed send rather than leak the slot.
      log::debug(log::target::ws_server, "subscriber send failed, closing", {{"err", log::Disp{e.what()}}});
    }

    co_await send_close();
    metrics::subscribers_connected().dec();
    metrics::subscriber_dropouts_total().with(to_string(reason)).inc();
    log::info(log::target::ws_server, "subscriber disconnected", {{"reason", log::Str{to_string(reason)}}});
  }

 private:
  enum class Take { more, closed, failed };

  // DID condition on the top-level did; collection condition only passes commit events
  // that carry a commit payload. An empty set restricts nothing.
  bool wanted(const Event& ev) const {
    if (!dids_.empty() && !dids_.contains(ev.did)) return false;
    if (collections_.empty()) return true;
    return ev.kind == EventKind::commit && ev.commit && collections_.contains(ev.commit->collection);
  }

  // Files one hub outcome: lag is reported and counted, a wanted event joins the batch.
  Take take(RecvOutcome outcome) {
    if (auto* lag = std::get_if<Lagged>(&outcome)) {
      log::warn(log::target::ws_server, "subscriber lagged, event gap; continuing", {{"lag", lag->count}});
      metrics::subscriber_events_lagged_total().add(lag->count);
      return Take::more;
    }
    if (std::holds_alternative<Closed>(outcome)) return Take::closed;
    EventRef ev = std::move(std::get<EventRef>(outcome));
    if (!wanted(ev->event)) return Take::more;
    const Result<std::string>& body = compress_ ? ev->forms.zstd(ev->event) : ev->forms.json(ev->event);
    if (!body) {
      failure_ = body.error().message;
      return Take::failed;
    }
    batch_.add(std::move(ev), compress_ ? ws::Opcode::binary : ws::Opcode::text, *body);
    return Take::more;
  }

  // The main loop: wait for the next outcome, take everything else already waiting (up to
  // the batch bound), write the batch, count it. Returns why streaming ended.
  asio::awaitable<EndReason> stream_events() {
    for (;;) {
      Take state = take(co_await receiver_->recv());
      while (state == Take::more && !batch_.full()) {
        auto next = receiver_->try_recv();
        if (!next) break;
        state = take(std::move(*next));
      }
      if (batch_.count > 0) {
        if (!co_await write_all(batch_.iov.data(), 2 * batch_.count)) {
          batch_.clear();
          co_return fail();
        }
        count_sent();
        batch_.clear();
      }
      if (state == Take::closed) co_return EndReason::upstream_closed;
      if (state == Take::failed) co_return fail();
    }
  }

  EndReason fail() {
    log::debug(log::target::ws_server, "subscriber send failed, closing", {{"err", log::Disp{failure_}}});
    return EndReason::send_error;
  }

  // Counts the written batch. The series are selected on the first successful send, so
  // they do not appear in the exposition before a message of their kind was sent.
  void count_sent() {
    if (!events_sent_) {
      const char* label = compress_ ? "true" : "false";
      events_sent_ = &metrics::events_sent_total().with(label);
      bytes_sent_ = &metrics::bytes_sent_total().with(label);
    }
    for (std::size_t i = 0; i < batch_.count; ++i) {
      events_sent_->inc();
      bytes_sent_->add(batch_.payload_len[i]);
    }
  }

  // Writes the buffers completely (consuming `iov`). A write that makes no progress for
  // the send timeout fails with "send timed out"; other failures carry the OS error text.
  // On failure the text is left in failure_ and false is returned.
  asio::awaitable<bool> write_all(iovec* iov, std::size_t n) {
    using namespace asio::experimental::awaitable_operators;
    const int fd = socket_.native_handle();
    auto deadline = Clock::now() + state_->send_timeout;
    while (n > 0) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      // MSG_DONTWAIT: never block a worker thread, whatever mode the descriptor is in.
      ssize_t written = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written >= 0) {
        auto left = static_cast<std::size_t>(written);
        while (n > 0 && left >= iov->iov_len) {
          left -= iov->iov_len;
          ++iov;
          --n;
        }
        if (n > 0) {
          iov->iov_base = static_cast<char*>(iov->iov_base) + left;
          iov->iov_len -= left;
        }
        // Buffers come in (header, payload) pairs: the wire is between two messages only
        // when an even number is left and none of them has been started.
        at_message_boundary_ = n % 2 == 0 && left == 0;
        deadline = Clock::now() + state_->send_timeout;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failure_ = std::system_category().message(errno);
        co_return false;
      }
      // The socket buffer is full: wait until it drains, but not past the deadline.
      timer_.expires_at(deadline);
      auto ready = co_await (socket_.async_wait(tcp::socket::wait_write, use_tuple) || timer_.async_wait(use_tuple));
      if (ready.index() == 1) {
        failure_ = "send timed out";
        co_return false;
      }
      if (auto [ec] = std::get<0>(ready); ec) {
        failure_ = ec.message();
        co_return false;
      }
    }
    co_return true;
  }

  // A Close frame without code or reason; the outcome does not matter, the socket is
  // released either way. Bounded like any send, so a stalled client cannot hold it.
  // Not sent when a failed send stopped inside a message: its two bytes would land in
  // that message's payload, and a client missing exactly two bytes would accept a
  // corrupted message. Closing the socket alone leaves the message visibly cut short.
  asio::awaitable<void> send_close() {
    std::uint8_t frame[2] = {0x88, 0x00};
    iovec iov{frame, sizeof frame};
    if (at_message_boundary_) co_await write_all(&iov, 1);
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  WantedSet collections_;
  WantedSet dids_;
  std::shared_ptr<const WsServerState> state_;
  bool compress_;
  std::optional<HubReceiver> receiver_;
  Batch batch_;
  std::string failure_;
  bool at_message_boundary_ = true;  // false while the wire holds part of a message
  metrics::Counter* events_sent_ = nullptr;
  metrics::Counter* bytes_sent_ = nullptr;
};

}  // namespace

asio::awaitable<void> run_subscriber_session(tcp::socket connection, WantedSet wanted_collections,
                                             WantedSet wanted_dids, std::shared_ptr<const WsServerState> state,
                                             bool compress) {
  // The session object lives in this coroutine's frame: one allocation per subscriber.
  Session session(std::move(connection), std::move(wanted_collections), std::move(wanted_dids), std::move(state),
                  compress);
  co_await session.run();
}

}  // namespace tarnwheel
