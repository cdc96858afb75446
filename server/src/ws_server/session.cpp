// session.cpp -- the subscriber session: hub -> filter -> pre-framed WebSocket messages
// written straight on the TCP socket, several per system call when the session is behind.
#include "ws_server/session.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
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
#include "ws_server/filter.hpp"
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
// the throughput ceiling on these hosts, so a session that is behind frames every event
// already waiting in the hub into one buffer and writes it with one system call (one
// contiguous copy into the kernel is cheaper than a gather of many small pieces). The
// bound keeps the bytes a slow subscriber leaves behind small (see `pending_`) and keeps
// the metrics and the send bound current: a batch is counted once all of it is written.
constexpr std::size_t MAX_BATCH_MESSAGES = 128;
constexpr std::size_t MAX_BATCH_BYTES = 64 * 1024;

// The frames of the batch being built, in hub order: a per-thread scratch buffer, so a
// session that keeps up owns no output buffer at all. A batch is built and its write
// attempted without suspending, so no other session on the thread touches it meanwhile.
std::string& batch_scratch() {
  thread_local std::string scratch;
  return scratch;
}

// Where each frame of the batch being built ends in the scratch, and the payload bytes of
// the batch through that frame: per thread, like the scratch, so that a partial write is
// split into whole messages without walking the frame headers.
struct BatchIndex {
  std::array<std::size_t, MAX_BATCH_MESSAGES> end;
  std::array<std::size_t, MAX_BATCH_MESSAGES> payload_through;
};

BatchIndex& batch_index() {
  thread_local BatchIndex index;
  return index;
}

// Messages counted as sent: how many, and their payload bytes.
struct Delivered {
  std::size_t count = 0;
  std::size_t payload_bytes = 0;
  Delivered& operator+=(const Delivered& o) noexcept {
    count += o.count;
    payload_bytes += o.payload_bytes;
    return *this;
  }
};

// Walks server frames laid back to back in `framed` from `frame`, a known frame start,
// while the next frame starts before `offset`. Returns where the walk stopped (the first
// frame start at or after `offset`, so `offset` is between two messages exactly when the
// two are equal) and the frames it passed that end at or before `offset`.
std::pair<std::size_t, Delivered> walk_frames(std::string_view framed, std::size_t frame, std::size_t offset) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(framed[i])); };
  Delivered whole;
  while (frame < offset && frame + 2 <= framed.size()) {
    const std::uint64_t len7 = byte(frame + 1) & 0x7f;
    std::uint64_t header = 2, len = len7;
    if (len7 == 126) {
      header = 4;
      len = byte(frame + 2) << 8 | byte(frame + 3);
    } else if (len7 == 127) {
      header = 10;
      len = 0;
      for (std::size_t i = 0; i < 8; ++i) len = len << 8 | byte(frame + 2 + i);
    }
    frame += header + len;
    if (frame <= offset) whole += Delivered{1, len};
  }
  return {frame, whole};
}

// The first bytes of a batch that a write got out: the messages in them whole, and the
// message they end inside of, if any (its payload bytes, and where its frame ends).
struct Split {
  Delivered whole;
  bool cut = false;
  std::size_t cut_payload = 0;
  std::size_t cut_end = 0;
};

struct Batch {
  std::size_t count = 0;          // messages framed
  std::size_t payload_bytes = 0;  // their bodies, without frame headers (what the metrics count)
  std::size_t framed_bytes = 0;   // headers and bodies: this batch's share of the scratch

  bool full() const noexcept { return count == MAX_BATCH_MESSAGES || framed_bytes >= MAX_BATCH_BYTES; }

  // Callers add only while the batch is not full.
  void add(ws::Opcode op, std::string_view payload) {
    std::string& out = batch_scratch();
    if (count == 0) {
      out.clear();
      // Room for a full batch up front, so that adding rarely allocates (it may run under
      // a hub slot's read lock).
      if (out.capacity() < 2 * MAX_BATCH_BYTES) out.reserve(2 * MAX_BATCH_BYTES);
    }
    std::uint8_t header[ws::MAX_FRAME_HEADER];
    const std::size_t header_len = ws::write_frame_header(op, payload.size(), header);
    out.append(reinterpret_cast<const char*>(header), header_len);
    out.append(payload);
    payload_bytes += payload.size();
    framed_bytes += header_len + payload.size();
    BatchIndex& index = batch_index();
    index.end[count] = framed_bytes;
    index.payload_through[count] = payload_bytes;
    ++count;
  }

  // How the first `written` bytes of this batch (before any suspension) divide into
  // messages.
  Split split_at(std::size_t written) const {
    const BatchIndex& index = batch_index();
    const auto k = static_cast<std::size_t>(
        std::upper_bound(index.end.begin(), index.end.begin() + count, written) - index.end.begin());
    Split s;
    const std::size_t whole_payload = k == 0 ? 0 : index.payload_through[k - 1];
    s.whole = {k, whole_payload};
    const std::size_t next_start = k == 0 ? 0 : index.end[k - 1];
    s.cut = k < count && next_start < written;
    if (s.cut) {
      s.cut_payload = index.payload_through[k] - whole_payload;
      s.cut_end = index.end[k];
    }
    return s;
  }

  void clear() noexcept {
    count = 0;
    payload_bytes = 0;
    framed_bytes = 0;
  }
};

class Session {
 public:
  Session(tcp::socket connection, HubReceiver receiver, WantedSet collections, WantedSet dids, SubscriberSlot slot,
          bool compress, std::optional<std::int64_t> cursor)
      : socket_(std::move(connection)),
        timer_(socket_.get_executor()),
        collections_(std::move(collections)),
        dids_(std::move(dids)),
        slot_(std::move(slot)),
        state_(*slot_.state()),
        compress_(compress),
        cursor_(cursor),
        receiver_(std::move(receiver)) {}

  // The whole life of the session; one exit counts it out.
  asio::awaitable<void> run() {
    metrics::subscribers_connected().inc();
    metrics::subscribers_total().with("opened").inc();
    log::info(log::target::ws_server, "subscriber connected", {{"compress", compress_}});

    EndReason reason = EndReason::send_error;
    try {
      bool replayed = true;
      if (cursor_) {
        auto handover = co_await replay();
        if (handover) receiver_ = state_.hub.subscribe_at(*handover);
        replayed = handover.has_value();
      }
      if (replayed) reason = co_await stream_events();
    } catch (const std::exception& e) {
      // Must never happen (out of memory); end like a failed send rather than leak the slot.
      log::debug(log::target::ws_server, "subscriber send failed, closing", {{"err", log::Disp{e.what()}}});
    }

    co_await send_close();
    slot_.give_back();
    metrics::subscribers_connected().dec();
    metrics::subscriber_dropouts_total().with(to_string(reason)).inc();
    log::info(log::target::ws_server, "subscriber disconnected", {{"reason", log::Str{to_string(reason)}}});
  }

 private:
  enum class Take { more, closed, failed };
  enum class Sent { all, partly, failed };

  // event_wanted's conditions, written out on the Event: building the optional collection
  // for every event costs the live path a dozen instructions a message.
  bool wanted(const Event& ev) const {
    if (!dids_.empty() && !wanted_set_has(dids_, ev.did)) return false;
    if (collections_.empty()) return true;
    return ev.kind == EventKind::commit && ev.commit && wanted_set_has(collections_, ev.commit->collection);
  }

  // Takes ready outcomes until the batch is full, nothing more is ready or the stream
  // ends; sets `took` if it took any. The common case (an unwanted event, or a wanted one
  // whose form another session already computed) is handled in place in the ring,
  // without taking a reference; the rest (computing a form, lag, close) goes through
  // try_recv and take.
  Take take_ready(bool& took) {
    const ws::Opcode op = compress_ ? ws::Opcode::binary : ws::Opcode::text;
    auto in_place = [&](const PublishedEvent& pe) {
      if (batch_.full()) return false;
      if (!wanted(pe.event)) return true;
      const Result<std::string>* body = compress_ ? pe.zstd_if_ready() : pe.json_if_ready();
      if (body == nullptr || !*body) return false;
      batch_.add(op, **body);
      return true;
    };
    Take state = Take::more;
    while (state == Take::more && !batch_.full()) {
      if (receiver_.visit_ready(in_place) > 0) took = true;
      if (batch_.full()) break;
      auto next = receiver_.try_recv();
      if (!next) break;
      took = true;
      state = take(std::move(*next));
    }
    return state;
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
    const Result<std::string>& body = compress_ ? ev->zstd() : ev->json();
    if (!body) {
      failure_ = body.error().message;
      return Take::failed;
    }
    batch_.add(compress_ ? ws::Opcode::binary : ws::Opcode::text, *body);
    return Take::more;
  }

  // The main loop: take everything already waiting (up to the batch bound), or wait for
  // the next outcome when nothing is, write the batch, count it. Returns why streaming
  // ended.
  asio::awaitable<EndReason> stream_events() {
    for (;;) {
      bool took = false;
      Take state = take_ready(took);
      if (!took) {
        state = take(co_await receiver_.recv());
        if (state == Take::more) state = take_ready(took);
      }
      if (batch_.count > 0) {
        Sent sent = send_batch_now();
        if (sent == Sent::partly) sent = co_await send_pending() ? Sent::all : Sent::failed;
        if (sent == Sent::failed) {
          // The messages that reached the socket whole before the failure were sent.
          count_sent(delivered_);
          batch_.clear();
          co_return fail();
        }
        count_sent({batch_.count, batch_.payload_bytes});
        batch_.clear();
      }
      if (state == Take::closed) co_return EndReason::upstream_closed;
      if (state == Take::failed) co_return fail();
    }
  }

  // The replay phase; the hub position to stream live from, or nullopt when a send or a
  // read failed (failure_ says why).
  asio::awaitable<std::optional<std::uint64_t>> replay() {
    SendFramed send = [this](std::string_view framed, std::size_t messages,
                             std::size_t payload) -> asio::awaitable<bool> {
      return send_framed(framed, {messages, payload});
    };
    ReplayEnd end = co_await replay_from_log(state_.replay, *cursor_, collections_, dids_, compress_, send);
    if (!end.sent_all) {
      if (failure_.empty()) failure_ = end.failure;
      fail();
      co_return std::nullopt;
    }
    log::info(log::target::ws_server, "subscriber replayed from the event log, streaming live",
              {{"cursor", *cursor_}, {"replayed", end.replayed}});
    co_return end.handover;
  }

  // Writes `framed` (whole server frames, `count` of them) within the send bound and counts
  // what got out whole.
  asio::awaitable<bool> send_framed(std::string_view framed, Delivered count) {
    iovec iov{const_cast<char*>(framed.data()), framed.size()};
    if (co_await write_all(&iov, 1)) {
      count_sent(count);
      co_return true;
    }
    const std::size_t written = framed.size() - iov.iov_len;
    const auto [next, whole] = walk_frames(framed, 0, written);
    at_message_boundary_ = next == written;
    count_sent(whole);
    co_return false;
  }

  EndReason fail() {
    log::debug(log::target::ws_server, "subscriber send failed, closing", {{"err", log::Disp{failure_}}});
    return EndReason::send_error;
  }

  // Counts sent messages. The series are selected on the first successful send, so they
  // do not appear in the exposition before a message of their kind was sent.
  void count_sent(Delivered sent) {
    if (sent.count == 0) return;
    if (!events_sent_) {
      const char* label = compress_ ? "true" : "false";
      events_sent_ = &metrics::events_sent_total().with(label);
      bytes_sent_ = &metrics::bytes_sent_total().with(label);
    }
    events_sent_->add(sent.count);
    bytes_sent_->add(sent.payload_bytes);
  }

  // Writes the framed batch at once, without waiting: all of it, or failed (failure_
  // holds the text, delivered_ the messages written whole), or partly when the socket is
  // full: the unwritten rest then moves to `pending_`, so the scratch is free for the
  // thread's other sessions, and send_pending finishes it.
  Sent send_batch_now() {
    const std::string& out = batch_scratch();
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::send(socket_.native_handle(), out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      failure_ = std::system_category().message(errno);
      const Split split = batch_.split_at(done);
      at_message_boundary_ = !split.cut;
      delivered_ = split.whole;
      return Sent::failed;
    }
    if (done == out.size()) return Sent::all;
    // A slow subscriber keeps at most one batch's rest (MAX_BATCH_BYTES plus the last
    // message) until its socket drains; the session takes nothing new meanwhile. What
    // was written whole is remembered, and the message cut at `done`, if any, so that a
    // failure later counts exactly the messages that got out.
    const Split split = batch_.split_at(done);
    delivered_ = split.whole;
    cut_ = split.cut;
    cut_payload_ = split.cut_payload;
    pending_.assign(out, done);
    pending_first_frame_ = split.cut ? split.cut_end - done : 0;
    return Sent::partly;
  }

  // Finishes writing `pending_`, waiting for the socket within the send bound.
  asio::awaitable<bool> send_pending() {
    iovec iov{pending_.data(), pending_.size()};
    const bool ok = co_await write_all(&iov, 1);
    // Where the wire stopped: after all of it, or `iov_len` bytes short of the end.
    const std::size_t written = ok ? pending_.size() : pending_.size() - iov.iov_len;
    if (!ok) {
      const auto [next, whole] = walk_frames(pending_, pending_first_frame_, written);
      at_message_boundary_ = next == written;
      if (cut_ && written >= pending_first_frame_) delivered_ += Delivered{1, cut_payload_};
      delivered_ += whole;
    }
    // Kept for the next slow batch, unless one outsized message made it large.
    if (pending_.capacity() > 2 * MAX_BATCH_BYTES) std::string().swap(pending_);
    pending_.clear();
    co_return ok;
  }

  // Writes the buffers completely (consuming `iov`: on failure the first unwritten
  // buffer's length is what is left of it). A write that makes no progress for
  // the send timeout fails with "send timed out"; other failures carry the OS error text.
  // On failure the text is left in failure_ and false is returned.
  asio::awaitable<bool> write_all(iovec* iov, std::size_t n) {
    using namespace asio::experimental::awaitable_operators;
    const int fd = socket_.native_handle();
    auto deadline = Clock::now() + state_.send_timeout;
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
        deadline = Clock::now() + state_.send_timeout;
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
  SubscriberSlot slot_;
  const WsServerState& state_;  // kept alive by slot_
  bool compress_;
  std::optional<std::int64_t> cursor_;
  HubReceiver receiver_;
  Batch batch_;
  std::string pending_;  // unwritten rest of the current batch, while the socket is full
  std::size_t pending_first_frame_ = 0;  // where in pending_ its first whole frame starts
  bool cut_ = false;                     // a message was cut where pending_ starts
  std::size_t cut_payload_ = 0;          // that message's payload bytes
  Delivered delivered_;                  // of a failed batch: the messages written whole
  std::string failure_;
  bool at_message_boundary_ = true;  // false while the wire holds part of a message
  metrics::Counter* events_sent_ = nullptr;
  metrics::Counter* bytes_sent_ = nullptr;
};

}  // namespace

asio::awaitable<void> run_subscriber_session(tcp::socket connection, HubReceiver receiver,
                                             WantedSet wanted_collections, WantedSet wanted_dids, SubscriberSlot slot,
                                             bool compress, std::optional<std::int64_t> cursor) {
  // The session object lives in this coroutine's frame: one allocation per subscriber.
  Session session(std::move(connection), std::move(receiver), std::move(wanted_collections), std::move(wanted_dids),
                  std::move(slot), compress, cursor);
  co_await session.run();
}

}  // namespace tarnwheel
