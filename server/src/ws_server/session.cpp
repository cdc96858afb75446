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

#include <cassert>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "logging.hpp"
#include "metrics.hpp"
#include "ws_server/batch.hpp"
#include "ws_server/client_channel.hpp"
#include "ws_server/dispatcher.hpp"
#include "ws_server/ending.hpp"
#include "ws_server/outbox.hpp"
#include "ws_server/replay_phase.hpp"
#include "ws_server/socket_writes.hpp"
#include "ws_server/subscriber_log.hpp"
#include "ws_server/subscription.hpp"

namespace tarnwheel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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

// What a hang-up reported by the dispatcher's watch means, as the `err` text.
std::string hangup_text(int fd, std::uint32_t events) {
  if (events & EPOLLERR) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return std::system_category().message(err);
  }
  return "client closed the connection";
}

class Session final : public Subscriber {
 public:
  Session(tcp::socket connection, HubReceiver receiver, Subscription subscription, SubscriberSlot slot,
          std::optional<std::int64_t> cursor, bool hello, std::unique_ptr<SessionLog> logged)
      : Subscriber(std::move(subscription)),
        outbox_(std::move(connection)),
        slot_(std::move(slot)),
        state_(*slot_.state()),
        receiver_(std::move(receiver)),
        cursor_(cursor),
        logged_(std::move(logged)) {
    if (state_.channel.enabled) channel_ = std::make_unique<ClientChannel>(Clock::now(), hello);
  }

  // The session's first run: its dispatcher takes it for its whole life, then it runs.
  // Should the dispatcher fail to take it (out of memory), the session ends before it
  // started, like a failed hand-over: nothing was counted in.
  static asio::awaitable<void> begin(std::shared_ptr<Dispatcher> dispatcher, std::unique_ptr<Session> session) {
    Session& s = *session;
    s.dispatcher_ = dispatcher.get();
    try {
      dispatcher->adopt(std::move(session), s.outbox_.fd(), s.channel_ != nullptr);
    } catch (const std::exception&) {
      Dispatchers::unpick(*dispatcher);
      co_return;
    }
    co_await run(std::move(dispatcher), s);
  }

  // The session's own work, from its start or from a resume until it parks (its
  // coroutine ends; the dispatcher holds the session and resumes it with a new one) or
  // has its ending. The end below is the one exit: it counts the session out once and has
  // the dispatcher drop it.
  static asio::awaitable<void> run(std::shared_ptr<Dispatcher> dispatcher, Session& s) {
    try {
      if (s.stage() == SessionStage::starting) {
        s.start();
        if (s.channel_ && !s.channel_->greeted()) co_await s.await_hello();
      }
      if (!s.ending_.ended() && s.stage() == SessionStage::replaying) co_await s.replay();
      if (!s.ending_.ended()) {
        const bool parked = co_await s.stream_events(*dispatcher);
        if (parked) co_return;  // the dispatcher holds it: nothing of it may be touched
      }
    } catch (const std::exception& e) {
      // Must never happen (out of memory); end like a failed send rather than leak the slot.
      s.ending_.end(Ending::failed(e.what()));
    }
    s.set_stage(SessionStage::closing);
    dispatcher->unwatch(s);
    assert(s.ending_.ended());
    const Ending& ending = *s.ending_.get();
    if (ending.reason == EndReason::send_error)
      log::debug(log::target::ws_server, "subscriber send failed, closing", {{"err", log::Disp{ending.why}}});
    std::string close = ending.close_frame();
    co_await s.outbox_.close(std::move(close), s.state_.send_timeout);
    s.finish(ending.reason);
    dispatcher->drop(s);  // destroys the session: nothing of it may be touched after
  }

  // ---- what the dispatcher calls, on this session's strand ----

  std::size_t frame(std::span<const Delivery> deliveries, Batch& batch, Region& region) override {
    const Subscription& sub = subscription();
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      if (Batch::full(region)) return i;
      if (const Error* err = sub.frame(*deliveries[i].event, batch, region)) {
        // The session ends once what it framed before is written.
        ending_.end(Ending::failed(err->message));
        return i;
      }
    }
    return deliveries.size();
  }

  bool written(const Batch& batch, const Region& region, long result, std::uint64_t resume_at,
               bool framed_all) override {
    const WriteOutcome outcome = outbox_.settle(batch, region, result);
    if (wrote(outcome) && outcome.state == WriteOutcome::State::all && framed_all && !ending_.ended()) return true;
    // Leaving the index: the rest is read from the ring (or the session ends).
    receiver_.skip_to(resume_at);
    return false;
  }

  void unparked(std::uint64_t position) override { receiver_.skip_to(position); }

  void hung_up(std::uint32_t epoll_events) override {
    ending_.end(Ending::failed(hangup_text(outbox_.fd(), epoll_events)));
    replay_stop_.request();  // a replay pausing between turns ends now
    // A session busy writing may be waiting on its socket: end that wait now.
    boost::system::error_code ignored;
    if (stage() != SessionStage::parked) outbox_.socket().cancel(ignored);
    if (channel_) channel_->wake();
  }

  // Read at the session's next message boundary: a parked session is resumed for it, a
  // busy one reads once its write is done, one waiting for the hello at once.
  void client_sent() override { channel_->noted(); }

  // Posted, so that the coroutine never starts inside the dispatcher's pass. The session
  // is alive when the post runs: only its own coroutine drops it, and none runs meanwhile.
  void resume(std::shared_ptr<Dispatcher> dispatcher) override {
    asio::post(outbox_.socket().get_executor(), [this, dispatcher = std::move(dispatcher)]() mutable {
      const auto strand = dispatcher->strand();
      asio::co_spawn(strand, run(std::move(dispatcher), *this), asio::detached);
    });
  }

 private:
  enum class Take { full, caught_up, closed, failed };

  // Counts the session in: the gauges, the state's count and the record.
  void start() {
    state_.sessions.running.fetch_add(1, std::memory_order_relaxed);
    metrics::subscribers_connected().inc();
    metrics::subscribers_total().with("opened").inc();
    if (logged_) {
      logged_->started(subscription(), cursor_);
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
      const Ending& ending = *ending_.get();
      logged_->ended(to_string(reason), reason == EndReason::send_error ? std::string_view(ending.why) : "");
    } else {
      log::info(log::target::ws_server, "subscriber disconnected", {{"reason", log::Str{to_string(reason)}}});
    }
  }

  // The session's one way of noting a gap, live or in the replay: the record, the metric
  // and the subscriber log's count.
  void lagged(std::uint64_t count) {
    log::warn(log::target::ws_server, "subscriber lagged, event gap; continuing", {{"lag", count}});
    metrics::subscriber_events_lagged_total().add(count);
    if (logged_) logged_->lagged(count);
  }

  // A filter message replaced the filter (the session is between two events); with the
  // subscriber log on, the change is recorded.
  void change_filter(Subscription next) {
    replace_subscription(std::move(next));
    if (logged_) logged_->filter_changed(subscription());
  }

  // A write of the socket ended with `outcome`: what got out whole is counted; a failure
  // ends the session. Returns whether the write did not fail.
  bool wrote(const WriteOutcome& outcome) {
    count_sent(outcome.sent);
    if (outcome.ok()) return true;
    socket_failed(outcome.failure);
    return false;
  }

  // A write failed. A session that reads its client reads what it sent first: a Close
  // (or something refused) that came before the failure, from a client that said goodbye
  // and went without waiting for the answer, is the first cause and ends the session as
  // such, not as a failed send.
  void socket_failed(std::string why) {
    if (ending_.ended()) return;
    if (channel_) {
      ClientRead read = channel_->read(outbox_.fd(), subscription().compressed());
      if (read.ending && read.ending->reason != EndReason::send_error) ending_.end(std::move(*read.ending));
    }
    ending_.end(Ending::failed(std::move(why)));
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
    if (logged_) logged_->sent(sent.count, sent.payload_bytes);
  }

  // The replay phase, for a session that asked for a cursor while the state has an event
  // log: the logged events from the cursor on, then the receiver placed where the log
  // ended (or, for a cursor beyond the log, where the session subscribed).
  asio::awaitable<void> replay() {
    struct Sink final : ReplaySink {
      explicit Sink(Session& s) : s(s) {}
      Session& s;
      const Subscription& subscription() const override { return s.subscription(); }
      asio::awaitable<std::optional<Ending>> send(const Batch& batch, const Region& region) override {
        const WriteOutcome outcome = co_await s.outbox_.write(batch, region, s.state_.send_timeout);
        if (s.wrote(outcome)) co_return std::nullopt;
        co_return *s.ending_.get();
      }
      asio::awaitable<std::optional<Ending>> between_turns() override {
        if (s.channel_ && s.channel_->pending()) co_await s.serve_client();
        if (s.ending_.ended()) co_return *s.ending_.get();
        co_return std::nullopt;
      }
      void lagged(std::uint64_t count) override { s.lagged(count); }
    } sink(*this);
    std::variant<Handover, Ending> result = co_await replay_from_log(
        state_.replay, state_.sessions, *cursor_, receiver_.position(), sink, replay_stop_);
    if (Ending* end = std::get_if<Ending>(&result)) {
      ending_.end(std::move(*end));
      co_return;
    }
    const Handover& handover = std::get<Handover>(result);
    log::info(log::target::ws_server, "subscriber replayed from the event log, streaming live",
              {{"cursor", *cursor_}, {"replayed", handover.replayed}});
    receiver_ = state_.hub.subscribe_at(handover.position);
    set_stage(SessionStage::streaming);
  }

  // For a session that asked to say hello first: sends nothing (Pongs apart) until the
  // client's first filter message, or ends when none came within the channel's hello wait.
  // Then the stream starts from that moment: the receiver taken at admission is replaced by
  // one at the hub's end (a replay, if asked for, starts now too).
  asio::awaitable<void> await_hello() {
    ClientChannel& c = *channel_;
    const auto deadline = c.started() + state_.channel.hello_timeout;
    while (!c.greeted() && !ending_.ended()) {
      if (c.pending()) {
        co_await serve_client();
        continue;
      }
      if (Clock::now() >= deadline) {
        ending_.end(refuse_client(ws::CloseCode::policy_violation,
                                  fmt::format("no filter message within {} s of connecting (requireHello)",
                                              std::chrono::ceil<std::chrono::seconds>(state_.channel.hello_timeout).count()),
                                  EndReason::hello_timeout));
        co_return;
      }
      co_await c.wait(deadline);
    }
    if (!ending_.ended()) receiver_ = state_.hub.subscribe();
  }

  // Reads what the client sent and acts on it: a new filter is taken at once, Pongs are
  // written (the session is between two writes), an end is noted. Re-arms the dispatcher's
  // watch once the socket is drained; after a read that stopped at its bound, lets the
  // others of the thread run first and leaves the rest pending.
  asio::awaitable<void> serve_client() {
    ClientRead read = channel_->read(outbox_.fd(), subscription().compressed());
    if (read.filter) change_filter(std::move(*read.filter));
    if (read.ending) {
      ending_.end(std::move(*read.ending));
      co_return;
    }
    if (!read.replies.empty()) {
      const WriteOutcome outcome = co_await outbox_.write_control(read.replies, state_.send_timeout);
      if (!wrote(outcome)) co_return;
    }
    if (read.more) {
      co_await asio::post(outbox_.socket().get_executor(), asio::use_awaitable);
      co_return;
    }
    dispatcher_->rewatch(*this);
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

  // Files one hub outcome: lag is noted, a wanted event joins the write. Returns Take::full
  // to go on.
  Take take(RecvOutcome outcome, Region& region) {
    if (auto* lag = std::get_if<Lagged>(&outcome)) {
      lagged(lag->count);
      return Take::full;
    }
    if (std::holds_alternative<Closed>(outcome)) return Take::closed;
    const EventRef ev = std::move(std::get<EventRef>(outcome));
    if (!subscription().wants(ev->event)) return Take::full;
    if (const Error* err = subscription().frame(*ev, scratch(), region)) {
      ending_.end(Ending::failed(err->message));
      return Take::failed;
    }
    return Take::full;
  }

  // The main loop: finish what the socket did not take, take what is ready from the
  // session's own position and write it, and once caught up, park. Returns true once
  // parked (the dispatcher may then hand it events or resume it at any moment: nothing of
  // it may be touched after), false once the session has its ending.
  asio::awaitable<bool> stream_events(Dispatcher& dispatcher) {
    for (;;) {
      if (outbox_.unfinished()) {
        const WriteOutcome outcome = co_await outbox_.finish(state_.send_timeout);
        if (!wrote(outcome)) co_return false;
      }
      // What the client sent is read between two writes, never inside one.
      if (channel_ && channel_->pending()) co_await serve_client();
      if (ending_.ended()) co_return false;
      Batch& batch = scratch();
      batch.clear();
      Region region = batch.open();
      const Take took = take_ready(region);
      if (region.messages() > 0) {
        const WriteOutcome outcome = outbox_.settle(batch, region, send_now(outbox_.fd(), batch.bytes(region)));
        if (!wrote(outcome)) co_return false;
        if (outcome.state == WriteOutcome::State::partly) continue;
      }
      if (took == Take::closed) {
        ending_.end(Ending::upstream_closed());
        co_return false;
      }
      if (took != Take::caught_up) continue;
      if (channel_ && channel_->pending()) continue;
      // A closed hub parks nobody: the next take reports Closed.
      if (dispatcher.park(*this, receiver_.position())) co_return true;
    }
  }

  Outbox outbox_;  // the socket, and the rest of a write it has not taken yet
  SubscriberSlot slot_;
  const WsServerState& state_;  // kept alive by slot_
  HubReceiver receiver_;
  std::optional<std::int64_t> cursor_;      // only with an event log
  std::unique_ptr<SessionLog> logged_;      // only with the subscriber log on
  ReplayStop replay_stop_;                  // raised by the hang-up watch
  std::unique_ptr<ClientChannel> channel_;  // only when the session reads its client
  Dispatcher* dispatcher_ = nullptr;        // its owner, for the whole life of the session
  EndingSlot ending_;                       // why it ends, once it does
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
  std::unique_ptr<SessionLog> logged;
  if (slot.state()->features.log_subscribers) {
    const tcp::endpoint peer = connection.remote_endpoint(ec);
    if (ec) return;
    logged = std::make_unique<SessionLog>(peer_text(peer));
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
