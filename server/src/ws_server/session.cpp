// session.cpp -- the subscriber session: hub -> filter -> pre-framed WebSocket messages
// written straight on the TCP socket, several per system call when the session is behind.
//
// A session belongs to its thread's dispatcher from its start to its end. Once it has
// caught up with the hub it parks there: the dispatcher hands it the events it wants and
// has it write them at once (`frame`, `written`); a parked session has no coroutine. A
// session that is behind, or whose socket did not take a whole batch, runs a coroutine
// (which borrows the session from the dispatcher) that reads the ring from its own
// position until it has caught up again. Its source of events is therefore its hub
// receiver plus its dispatcher. Which events it wants and how they are framed is its
// Subscription's business.
#include "ws_server/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "logging.hpp"
#include "metrics.hpp"
#include "ws_server/batch.hpp"
#include "ws_server/client_reader.hpp"
#include "ws_server/dispatcher.hpp"
#include "ws_server/filter_message.hpp"
#include "ws_server/socket_writes.hpp"
#include "ws_server/subscriber_log.hpp"
#include "ws_server/subscription.hpp"
#include "ws_server/wire.hpp"

namespace tarnwheel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Why a session ended. The last three occur only for sessions that read their client:
// the client sent a Close (answered), sent something refused (answered with a Close
// that says why), or asked to say hello first and did not in time.
enum class EndReason { send_error, upstream_closed, client_closed, client_error, hello_timeout };

std::string_view to_string(EndReason r) noexcept {
  switch (r) {
    case EndReason::send_error: return "send_error";
    case EndReason::upstream_closed: return "upstream_closed";
    case EndReason::client_closed: return "client_closed";
    case EndReason::client_error: return "client_error";
    case EndReason::hello_timeout: return "hello_timeout";
  }
  return "send_error";
}

// The batch a busy session frames its write into. Per thread, so that a session owns no
// output buffer at all; a write is framed and attempted without suspending, so no other
// session on the thread touches the batch meanwhile.
Batch& scratch() {
  thread_local Batch b;
  return b;
}

// TCP keep-alive on subscriber sockets: a subscriber host that vanished without a FIN or
// RST (power loss, a network path gone) is found after KEEPALIVE_IDLE without traffic
// from it plus KEEPALIVE_PROBES unanswered probes KEEPALIVE_INTERVAL apart (2 minutes in
// all); the kernel then fails the socket and the hang-up watch ends the session. A
// session that is sending meanwhile finds out through its send bound instead.
constexpr int KEEPALIVE_IDLE_S = 60;
constexpr int KEEPALIVE_INTERVAL_S = 10;
constexpr int KEEPALIVE_PROBES = 6;

void enable_keepalive(int fd) noexcept {
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_S, sizeof KEEPALIVE_IDLE_S);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_S, sizeof KEEPALIVE_INTERVAL_S);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_PROBES, sizeof KEEPALIVE_PROBES);
}

// What a session reads of its client at most before it lets the others of its thread run.
constexpr std::size_t READ_PER_WAKE = 64 * 1024;

// What a hang-up reported by the dispatcher's watch means, as the `err` text.
std::string hangup_text(int fd, std::uint32_t events) {
  if (events & EPOLLERR) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return std::system_category().message(err);
  }
  return "client closed the connection";
}

// What the subscriber log keeps of a session, for its end record; only sessions of a
// listener with the log on have one, so the others carry one null pointer for it.
struct LoggedSession {
  std::string peer;
  Clock::time_point started;
  std::uint64_t events = 0;  // messages sent whole
  std::uint64_t bytes = 0;   // their payload bytes
  std::uint64_t lagged = 0;  // events lost to lag
};

class Session final : public Subscriber {
 public:
  Session(tcp::socket connection, HubReceiver receiver, Subscription subscription, SubscriberSlot slot,
          std::optional<std::int64_t> cursor, bool hello, std::unique_ptr<LoggedSession> logged)
      : Subscriber(std::move(subscription)),
        socket_(std::move(connection)),
        slot_(std::move(slot)),
        state_(*slot_.state()),
        receiver_(std::move(receiver)),
        cursor_(cursor),
        logged_(std::move(logged)) {
    if (state_.channel.enabled) {
      channel_ = std::make_unique<Channel>(Clock::now());
      channel_->greeted = !hello;
    }
  }

  // The session's first run: its dispatcher takes it for its whole life, then it runs.
  // Should the dispatcher fail to take it (out of memory), the session ends before it
  // started, like a failed hand-over: nothing was counted in.
  static asio::awaitable<void> begin(std::shared_ptr<Dispatcher> dispatcher, std::unique_ptr<Session> session) {
    Session& s = *session;
    s.dispatcher_ = dispatcher.get();
    try {
      dispatcher->adopt(std::move(session), s.socket_.native_handle(), s.channel_ != nullptr);
    } catch (const std::exception&) {
      Dispatchers::unpick(*dispatcher);
      co_return;
    }
    co_await run(std::move(dispatcher), s);
  }

  // The session's own work, from its start or from a resume until it parks (its
  // coroutine ends; the dispatcher holds the session and resumes it with a new one) or
  // ends. The steps that need no suspension live in plain functions, so that their
  // temporaries stay out of the coroutine frames. The end below is the one exit: it
  // counts the session out once and has the dispatcher drop it.
  static asio::awaitable<void> run(std::shared_ptr<Dispatcher> dispatcher, Session& s) {
    std::optional<EndReason> end;
    try {
      if (s.stage() == SessionStage::starting) {
        s.start();
        if (s.channel_ && !s.channel_->greeted) end = co_await s.await_hello();
      }
      if (!end && s.stage() == SessionStage::replaying) end = co_await s.replay();
      if (!end) end = co_await s.stream_events(*dispatcher);
    } catch (const std::exception& e) {
      // Must never happen (out of memory); end like a failed send rather than leak the slot.
      s.hung_up_ = false;
      s.set_failure(e.what());
      end = s.fail();
    }
    if (!end) co_return;  // parked
    s.set_stage(SessionStage::closing);
    dispatcher->unwatch(s);
    co_await s.send_close();
    s.finish(*end);
    dispatcher->drop(s);  // destroys the session: nothing of it may be touched after
  }

  // ---- what the dispatcher calls, on this session's strand ----

  std::size_t frame(std::span<const Delivery> deliveries, Batch& batch, Region& region) override {
    const Subscription& sub = subscription();
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      if (Batch::full(region)) return i;
      if (const Error* err = sub.frame(*deliveries[i].event, batch, region)) {
        encoding_failed(*err);
        return i;
      }
    }
    return deliveries.size();
  }

  bool written(const Batch& batch, const Region& region, long result, std::uint64_t resume_at,
               bool framed_all) override {
    if (settle(batch, region, result) == Sent::all && framed_all && !failed_) return true;
    // Leaving the index: the rest is read from the ring (or the session ends).
    receiver_.skip_to(resume_at);
    return false;
  }

  void unparked(std::uint64_t position) override { receiver_.skip_to(position); }

  void hung_up(std::uint32_t epoll_events) override {
    set_failure(hangup_text(socket_.native_handle(), epoll_events));
    hung_up_ = true;
    replay_stop_.request();  // a replay pausing between turns ends now
    // A session busy writing may be waiting on its socket: end that wait now.
    boost::system::error_code ignored;
    if (stage() != SessionStage::parked) socket_.cancel(ignored);
    if (channel_ && channel_->wake) channel_->wake->cancel();
  }

  // Read at the session's next message boundary: a parked session is resumed for it, a
  // busy one reads once its write is done, one waiting for the hello at once.
  void client_sent() override {
    channel_->pending = true;
    if (channel_->wake) channel_->wake->cancel();
  }

  // Posted, so that the coroutine never starts inside the dispatcher's pass. The session
  // is alive when the post runs: only its own coroutine drops it, and none runs meanwhile.
  void resume(std::shared_ptr<Dispatcher> dispatcher) override {
    asio::post(socket_.get_executor(), [this, dispatcher = std::move(dispatcher)]() mutable {
      const auto strand = dispatcher->strand();
      asio::co_spawn(strand, run(std::move(dispatcher), *this), asio::detached);
    });
  }

 private:
  enum class Take { full, caught_up, closed, failed };
  enum class Sent { all, partly, failed };

  // Counts the session in: the gauges, the state's count and the record.
  void start() {
    state_.sessions.running.fetch_add(1, std::memory_order_relaxed);
    metrics::subscribers_connected().inc();
    metrics::subscribers_total().with("opened").inc();
    if (logged_) {
      log_started();
    } else {
      log::info(log::target::ws_server, "subscriber connected", {{"compress", subscription().compressed()}});
    }
    set_stage(cursor_ ? SessionStage::replaying : SessionStage::streaming);
  }

  // Counts the session out, at its one exit.
  void finish(EndReason reason) {
    slot_.give_back();
    state_.sessions.running.fetch_sub(1, std::memory_order_relaxed);
    metrics::subscribers_connected().dec();
    metrics::subscriber_dropouts_total().with(to_string(reason)).inc();
    if (logged_) {
      log_ended(reason);
    } else {
      log::info(log::target::ws_server, "subscriber disconnected", {{"reason", log::Str{to_string(reason)}}});
    }
  }

  // The subscriber log's start record: the same record, followed by who the session
  // serves and what it asked for; `cursor` only for a session that replays.
  void log_started() {
    logged_->started = Clock::now();
    if (!log::enabled(log::Level::info, log::target::ws_server)) return;
    const Subscription& sub = subscription();
    const std::string collections = wanted_text(sub.collections(), sub.collection_prefixes());
    const std::string dids = wanted_text(sub.dids());
    std::vector<log::Field> fields = {{"compress", sub.compressed()},
                                      {"peer", log::Disp{logged_->peer}},
                                      {"collections", log::Str{collections}},
                                      {"dids", log::Str{dids}}};
    if (cursor_) fields.emplace_back("cursor", *cursor_);
    log::write(log::Level::info, log::target::ws_server, "subscriber connected", fields);
  }

  // The subscriber log's end record: the same record, followed by the peer, how long the
  // session lasted, what it sent, what it lost to lag and, for a failed send, why.
  void log_ended(EndReason reason) {
    if (!log::enabled(log::Level::info, log::target::ws_server)) return;
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - logged_->started);
    std::vector<log::Field> fields = {{"reason", log::Str{to_string(reason)}},
                                      {"peer", log::Disp{logged_->peer}},
                                      {"duration_ms", static_cast<std::uint64_t>(duration.count())},
                                      {"events", logged_->events},
                                      {"bytes", logged_->bytes},
                                      {"lagged", logged_->lagged}};
    if (reason == EndReason::send_error && !failure_.empty()) fields.emplace_back("err", log::Disp{failure_});
    log::write(log::Level::info, log::target::ws_server, "subscriber disconnected", fields);
  }

  // An event could not be encoded in the subscription's form: the session ends once what
  // it framed before is written.
  void encoding_failed(const Error& err) {
    set_failure(err.message);
    failed_ = true;
  }

  // The replay phase, for a session that asked for a cursor while the state has an event
  // log: the logged events from the cursor on, then the receiver placed where the log
  // ended. Returns the end when a send or a read failed (already logged as the failure),
  // or when what the client sent meanwhile ended the session.
  asio::awaitable<std::optional<EndReason>> replay() {
    SendFramed send = [this](const Batch& batch, const Region& region) -> asio::awaitable<bool> {
      return send_framed(batch, region);
    };
    BetweenTurns between_turns;
    if (channel_) between_turns = [this]() -> asio::awaitable<bool> { return serve_client_between_turns(); };
    ReplayEnd end = co_await replay_from_log(state_.replay, state_.sessions, *cursor_, subscription(), send,
                                             replay_stop_, between_turns);
    if (!end.sent_all) {
      if (channel_ && channel_->ended) co_return channel_->ended;
      if (failure_.empty()) set_failure(end.failure);
      co_return fail();
    }
    log::info(log::target::ws_server, "subscriber replayed from the event log, streaming live",
              {{"cursor", *cursor_}, {"replayed", end.replayed}});
    receiver_ = state_.hub.subscribe_at(end.handover);
    set_stage(SessionStage::streaming);
    co_return std::nullopt;
  }

  // For a session that asked to say hello first: sends nothing (Pongs apart) until the
  // client's first filter message, or ends when none came within the channel's hello wait.
  // Then the stream starts from that moment: the receiver taken at admission is replaced by
  // one at the hub's end (a replay, if asked for, starts now too).
  asio::awaitable<std::optional<EndReason>> await_hello() {
    Channel& c = *channel_;
    asio::steady_timer timer(socket_.get_executor());
    c.wake = &timer;  // client_sent and hung_up end the wait: both run on this strand
    struct Unhook {
      Channel& c;
      ~Unhook() { c.wake = nullptr; }
    } unhook{c};
    const auto deadline = c.started + state_.channel.hello_timeout;
    while (!c.greeted) {
      if (hung_up_) co_return fail();
      if (c.pending) {
        if (std::optional<EndReason> end = co_await serve_client()) co_return end;
        continue;
      }
      if (Clock::now() >= deadline) {
        co_return refuse(ws::CloseCode::policy_violation,
                         fmt::format("no filter message within {} s of connecting (requireHello)",
                                     std::chrono::ceil<std::chrono::seconds>(state_.channel.hello_timeout).count()),
                         EndReason::hello_timeout);
      }
      timer.expires_at(deadline);
      co_await timer.async_wait(use_tuple);
    }
    if (stage() == SessionStage::streaming) receiver_ = state_.hub.subscribe();
    co_return std::nullopt;
  }

  // Between two turns of a replay: what the client sent, if anything. False when that
  // ended the session (the end is kept in the channel).
  asio::awaitable<bool> serve_client_between_turns() {
    if (!channel_->pending) co_return true;
    channel_->ended = co_await serve_client();
    co_return !channel_->ended;
  }

  // Writes one write of the batch within the send bound and counts what got out whole.
  asio::awaitable<bool> send_framed(const Batch& batch, const Region& region) {
    const Sent sent = settle(batch, region, send_now(socket_.native_handle(), batch.bytes(region)));
    if (sent == Sent::partly) co_return co_await write_unwritten();
    co_return sent == Sent::all;
  }

  // Takes the ready outcomes from the session's own position into `region` of the
  // scratch batch until the write is full, nothing more is ready or the stream ends. The
  // common case (an unwanted event, or a wanted one whose form another session already
  // computed) is handled in place in the ring, without taking a reference; the rest
  // (computing a form, lag, close) goes through try_recv and take.
  Take take_ready(Region& region) {
    Batch& b = scratch();
    const Subscription& sub = subscription();
    auto in_place = [&](const PublishedEvent& pe) {
      if (Batch::full(region)) return false;
      if (!sub.wants(pe.event)) return true;
      return sub.frame_if_ready(pe, b, region);
    };
    for (;;) {
      receiver_.visit_ready(in_place);
      if (Batch::full(region)) return Take::full;
      auto next = receiver_.try_recv();
      if (!next) return Take::caught_up;
      if (const Take t = take(std::move(*next), region); t != Take::full) return t;
    }
  }

  // Files one hub outcome: lag is reported and counted, a wanted event joins the write.
  // Returns Take::full to go on.
  Take take(RecvOutcome outcome, Region& region) {
    if (auto* lag = std::get_if<Lagged>(&outcome)) {
      log::warn(log::target::ws_server, "subscriber lagged, event gap; continuing", {{"lag", lag->count}});
      metrics::subscriber_events_lagged_total().add(lag->count);
      if (logged_) logged_->lagged += lag->count;
      return Take::full;
    }
    if (std::holds_alternative<Closed>(outcome)) return Take::closed;
    const EventRef ev = std::move(std::get<EventRef>(outcome));
    if (!subscription().wants(ev->event)) return Take::full;
    if (const Error* err = subscription().frame(*ev, scratch(), region)) {
      encoding_failed(*err);
      return Take::failed;
    }
    return Take::full;
  }

  // The main loop: finish what the socket did not take, take what is ready from the
  // session's own position and write it, and once caught up, park. Returns why streaming
  // ended, or nullopt once parked (the dispatcher may then hand it events or resume it at
  // any moment: nothing of it may be touched after).
  asio::awaitable<std::optional<EndReason>> stream_events(Dispatcher& dispatcher) {
    for (;;) {
      if (unwritten_ && !co_await write_unwritten()) co_return fail();
      // What the client sent is read between two writes, never inside one.
      if (channel_ && channel_->pending)
        if (auto end = co_await serve_client()) co_return end;
      if (failed_ || hung_up_) co_return fail();
      Batch& batch = scratch();
      batch.clear();
      Region region = batch.open();
      const Take took = take_ready(region);
      if (region.messages() > 0) {
        const Sent sent = settle(batch, region, send_now(socket_.native_handle(), batch.bytes(region)));
        if (sent == Sent::failed) co_return fail();
        if (sent == Sent::partly) continue;
      }
      if (took == Take::closed) co_return EndReason::upstream_closed;
      if (took != Take::caught_up) continue;
      if (channel_ && channel_->pending) continue;
      // A closed hub parks nobody: the next take reports Closed.
      if (dispatcher.park(*this, receiver_.position())) co_return std::nullopt;
    }
  }

  // The text of why the session fails; after a hang-up, the hang-up's text stays (the
  // wait it interrupted reports only a cancellation).
  void set_failure(std::string text) {
    if (!hung_up_) failure_ = std::move(text);
  }

  EndReason fail() {
    log::debug(log::target::ws_server, "subscriber send failed, closing", {{"err", log::Disp{failure_}}});
    return EndReason::send_error;
  }

  // Counts sent messages. The series are selected on the first successful send, so they
  // do not appear in the exposition before a message of their kind was sent.
  void count_sent(Delivered sent) {
    if (sent.count == 0) return;
    if (!sent_.events) {
      const char* label = subscription().compressed() ? "true" : "false";
      sent_.events = &metrics::events_sent_total().with(label);
      sent_.bytes = &metrics::bytes_sent_total().with(label);
    }
    sent_.events->add(sent.count);
    sent_.bytes->add(sent.payload_bytes);
    if (logged_) {
      logged_->events += sent.count;
      logged_->bytes += sent.payload_bytes;
    }
  }

  // Settles a write of `region` that got `result` bytes out (or failed with -errno): all
  // of it is counted; after a failure (failure_ holds the text) the messages written
  // whole are counted; a rest the socket did not take moves to `unwritten_`, for
  // write_unwritten to finish and count.
  Sent settle(const Batch& batch, const Region& region, long result) {
    if (result < 0) {
      set_failure(std::system_category().message(static_cast<int>(-result)));
      failed_ = true;  // a failed write put nothing on the wire: at a message boundary
      return Sent::failed;
    }
    const auto written = static_cast<std::size_t>(result);
    if (written == region.size()) {
      count_sent(batch.all(region));
      return Sent::all;
    }
    // A slow subscriber keeps at most one write's rest (MAX_BATCH_BYTES plus the last
    // message) until its socket drains; the session takes nothing new meanwhile.
    unwritten_ = std::make_unique<Unwritten>(batch, region, written);
    return Sent::partly;
  }

  // Finishes writing `unwritten_` within the send bound, counts the messages that got
  // out whole, and lets the rest go.
  asio::awaitable<bool> write_unwritten() {
    Unwritten& u = *unwritten_;
    iovec iov{u.bytes.data(), u.bytes.size()};
    const bool ok = co_await write_all(&iov, 1);
    // Where the wire stopped: after all of it, or `iov_len` bytes short of the end.
    const std::size_t written = u.offset + u.bytes.size() - (ok ? 0 : iov.iov_len);
    count_sent(whole_messages(u.ends, written));
    at_message_boundary_ = at_message_boundary(u.ends, written);
    unwritten_.reset();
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
    std::optional<asio::steady_timer> timer;  // made on the first wait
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
        set_failure(std::system_category().message(errno));
        co_return false;
      }
      // The socket buffer is full: wait until it drains, but not past the deadline.
      if (!timer) timer.emplace(socket_.get_executor());
      timer->expires_at(deadline);
      auto ready = co_await (socket_.async_wait(tcp::socket::wait_write, use_tuple) || timer->async_wait(use_tuple));
      if (ready.index() == 1) {
        set_failure("send timed out");
        co_return false;
      }
      if (auto [ec] = std::get<0>(ready); ec) {
        set_failure(ec.message());
        co_return false;
      }
    }
    co_return true;
  }

  // A Close frame without code or reason (or, when the client's input ended the session,
  // the one that answers it); the outcome does not matter, the socket is released either
  // way. Bounded like any send, so a stalled client cannot hold it. Not sent when a failed
  // send stopped inside a message: its bytes would land in that message's payload, and a
  // client missing exactly that many bytes would accept a corrupted message. Closing the
  // socket alone leaves the message visibly cut short.
  asio::awaitable<void> send_close() {
    std::string frame = channel_ && !channel_->close_frame.empty() ? std::move(channel_->close_frame)
                                                                    : ws::close_frame(std::nullopt);
    iovec iov{frame.data(), frame.size()};
    if (at_message_boundary_) co_await write_all(&iov, 1);
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // ---- the channel: what the client sends, for a session that reads it ----

  // Reads what the client sent, as far as there is any, and acts on each thing in order:
  // a Ping is answered (at once: the session is between two writes), a Close ends the
  // session. Re-arms the dispatcher's watch once the socket is drained. Returns the end
  // when the client's input, or its hang-up, ends the session.
  asio::awaitable<std::optional<EndReason>> serve_client() {
    Channel& c = *channel_;
    c.pending = false;
    bool more = false;
    if (std::optional<EndReason> end = read_client(more)) co_return end;
    if (!c.replies.empty()) {
      std::string replies = std::move(c.replies);
      c.replies = std::string();
      iovec iov{replies.data(), replies.size()};
      if (!co_await write_all(&iov, 1)) co_return fail();
    }
    if (more) {
      // The rest after the others of this thread had their turn.
      c.pending = true;
      co_await asio::post(socket_.get_executor(), asio::use_awaitable);
      co_return std::nullopt;
    }
    dispatcher_->rewatch(*this);
    co_return std::nullopt;
  }

  // The reading part of serve_client: never suspends. Every read is bounded by the
  // reader: a message no larger than its limit, frames no faster than its rate; and one
  // call reads at most READ_PER_WAKE bytes, setting `more` when it stopped there, so that a
  // client sending without end cannot keep the thread from the other sessions.
  std::optional<EndReason> read_client(bool& more) {
    Channel& c = *channel_;
    thread_local std::array<char, 16 * 1024> buffer;
    for (std::size_t read = 0;; read += buffer.size()) {
      if (read >= READ_PER_WAKE) {
        more = true;
        return std::nullopt;
      }
      const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        set_failure(n == 0 ? "client closed the connection" : std::system_category().message(errno));
        hung_up_ = true;
        return fail();
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;  // all read
      }
      c.items.clear();
      const std::optional<ws::ReaderRefusal> refusal =
          c.reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), Clock::now(), c.items);
      for (ws::ClientItem& item : c.items)
        if (std::optional<EndReason> end = act(item)) return end;
      c.items.clear();
      if (refusal) {
        if (refusal->limit != ws::ReaderLimit::none)
          metrics::subscriber_limit_refusals_total()
              .with(refusal->limit == ws::ReaderLimit::message_size ? "message_size" : "message_rate")
              .inc();
        return refuse(refusal->code, refusal->reason);
      }
    }
  }

  // One thing the client said.
  std::optional<EndReason> act(ws::ClientItem& item) {
    Channel& c = *channel_;
    switch (item.kind) {
      case ws::ClientItem::Kind::ping:
        metrics::subscriber_messages_total().with("ping").inc();
        c.replies += ws::pong_frame(item.payload);
        return std::nullopt;
      case ws::ClientItem::Kind::pong:
        metrics::subscriber_messages_total().with("pong").inc();
        return std::nullopt;
      case ws::ClientItem::Kind::close:
        metrics::subscriber_messages_total().with("close").inc();
        // Answered with the client's own code, as RFC 6455 suggests; an empty Close with an
        // empty one.
        c.close_frame = ws::close_frame(item.close_code);
        return EndReason::client_closed;
      case ws::ClientItem::Kind::text:
        return on_text(std::move(item.payload));
    }
    return std::nullopt;
  }

  // A text message from the client: a filter message, which replaces the filter at once.
  // The session is between two events (it is not parked, and nothing it took is waiting
  // to be framed), so every event it sent before was taken under the old filter and every
  // event after is taken under the new one. An invalid message changes nothing and ends
  // the session.
  std::optional<EndReason> on_text(std::string_view text) {
    Result<FilterMessage> message = parse_filter_message(text);
    if (!message) return refuse(ws::CloseCode::policy_violation, message.error().message);
    std::string_view limit;
    Result<Subscription> next = Subscription::from_lists(message->wantedCollections, message->wantedDids,
                                                         subscription().compressed(), true, &limit);
    if (!next) {
      metrics::subscriber_limit_refusals_total().with(limit).inc();
      return refuse(ws::CloseCode::policy_violation, next.error().message);
    }
    metrics::subscriber_messages_total().with("filter").inc();
    replace_subscription(std::move(next).value());
    channel_->greeted = true;
    return std::nullopt;
  }

  // Ends the session for something the client sent (or did not send): the Close carries
  // `code` and `reason`, and the DEBUG record says why.
  EndReason refuse(ws::CloseCode code, std::string_view reason,
                   EndReason why = EndReason::client_error) {
    log::debug(log::target::ws_server, "subscriber refused, closing",
               {{"code", static_cast<std::uint64_t>(code)}, {"err", log::Disp{reason}}});
    channel_->close_frame = ws::close_frame(static_cast<std::uint16_t>(code), reason);
    return why;
  }

  // What a session that reads its client keeps; none when the channel is off.
  struct Channel {
    explicit Channel(Clock::time_point now) noexcept : reader(now), started(now) {}
    ws::ClientReader reader;
    std::vector<ws::ClientItem> items;  // of one read, acted on at once
    std::string replies;                // Pongs to write before anything else
    std::string close_frame;            // the Close that ends the session, when its input did
    std::optional<EndReason> ended;     // how its input ended a replay
    Clock::time_point started;          // when the session began: the hello wait counts from here
    asio::steady_timer* wake = nullptr; // the hello wait, while the session waits for it
    bool pending = false;               // the client sent something not read yet
    bool greeted = true;                // false until the hello, for a session that asked for one
  };

  tcp::socket socket_;
  SubscriberSlot slot_;
  const WsServerState& state_;  // kept alive by slot_
  HubReceiver receiver_;
  std::optional<std::int64_t> cursor_;  // only with an event log
  std::unique_ptr<LoggedSession> logged_;  // only with the subscriber log on
  ReplayStop replay_stop_;  // raised by the hang-up watch
  std::unique_ptr<Channel> channel_;    // only when the session reads its client
  Dispatcher* dispatcher_ = nullptr;    // its owner, for the whole life of the session
  std::unique_ptr<Unwritten> unwritten_;
  bool at_message_boundary_ = true;  // false while the wire holds part of a message
  std::string failure_;  // why the session fails (the DEBUG record's err)
  bool hung_up_ = false;  // the client closed or reset the connection
  bool failed_ = false;   // a send or an encoding failed: the session ends
  struct {
    metrics::Counter* events = nullptr;
    metrics::Counter* bytes = nullptr;
  } sent_;  // the series this session's sends count in, chosen at the first
};

}  // namespace

void start_subscriber_session(tcp::socket connection, HubReceiver receiver, Subscription subscription,
                              SubscriberSlot slot, std::optional<std::int64_t> cursor, bool hello) {
  boost::system::error_code ec;
  const tcp::endpoint local = connection.local_endpoint(ec);
  if (ec) return;  // already gone: no session, as for a failed hand-over
  std::unique_ptr<LoggedSession> logged;
  if (slot.state()->features.log_subscribers) {
    const tcp::endpoint peer = connection.remote_endpoint(ec);
    if (ec) return;
    logged = std::make_unique<LoggedSession>(LoggedSession{peer_text(peer), {}});
  }
  auto& ctx = static_cast<asio::io_context&>(asio::query(connection.get_executor(), asio::execution::context));
  const WsServerState& state = *slot.state();
  std::shared_ptr<Dispatcher> dispatcher = state.dispatchers.pick(ctx, state.hub);
  // The socket moves to the dispatcher's strand, where the whole session runs.
  const int fd = connection.release(ec);
  if (ec) {
    Dispatchers::unpick(*dispatcher);
    return;
  }
  enable_keepalive(fd);
  tcp::socket socket(dispatcher->strand(), local.protocol(), fd);
  const auto strand = dispatcher->strand();
  auto session = std::make_unique<Session>(std::move(socket), std::move(receiver), std::move(subscription),
                                           std::move(slot), cursor, hello, std::move(logged));
  asio::co_spawn(strand, Session::begin(std::move(dispatcher), std::move(session)), asio::detached);
}

}  // namespace tarnwheel
