// client_channel.cpp -- reading a subscriber's frames and acting on them.
#include "ws_server/client_channel.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.hpp"
#include "metrics.hpp"
#include "tarnwheel/scoped_hook.hpp"
#include "ws_server/filter_message.hpp"

namespace tarnwheel {

namespace asio = boost::asio;

// Logs at DEBUG and builds the refusal, copying `reason` into the Ending so it outlives the
// caller's text.
Ending refuse_client(ws::CloseCode code, std::string_view reason, EndReason why) {
  log::debug(log::target::ws_server, "subscriber refused, closing",
             {{"code", static_cast<std::uint64_t>(code)}, {"err", log::Disp{reason}}});
  return Ending::refused(static_cast<std::uint16_t>(code), std::string(reason), why);
}

// Any call clears `pending_`; it is set again only when the read stops at the bound.
ClientRead ClientChannel::read(int fd, bool compressed) {
  pending_ = false;
  ClientRead out;
  // One buffer is shared by every session on the thread; this is sound because read never suspends
  // between a receive and its parse.
  thread_local std::array<char, 16 * 1024> buffer;
  // Each pass charges a full buffer, not the bytes actually received, so at most four receives of
  // 16 KiB happen before the bound returns.
  for (std::size_t read = 0;; read += buffer.size()) {
    if (read >= READ_BOUND) {
      out.more = pending_ = true;
      return out;
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // The socket is drained, and `out` carries whatever the items already produced.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return out;  // all read
    if (n <= 0) {
      // A zero-byte receive is the peer's orderly shutdown; a negative one is a socket error,
      // reported with errno's text.
      out.ending = Ending::failed(n == 0 ? "client closed the connection" : std::system_category().message(errno));
      return out;
    }
    // feed appends, so the items of the previous receive must go first.
    items_.clear();
    const std::optional<ws::ReaderRefusal> refusal =
        reader_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), Clock::now(), items_);
    for (ws::ClientItem& item : items_) {
      // Items are acted on in order, and the first one that ends the session stops the read.
      // Replies or a filter from earlier items stay in `out`, and later items are dropped.
      if ((out.ending = act(item, compressed, out))) {
        items_.clear();
        return out;
      }
    }
    items_.clear();
    // The refusal is handled only after the items before it, since feed returns those items too.
    if (refusal) {
      if (refusal->limit != ws::ReaderLimit::none)
        metrics::subscriber_limit_refusals_total()
            .with(refusal->limit == ws::ReaderLimit::message_size ? "message_size" : "message_rate")
            .inc();
      out.ending = refuse_client(refusal->code, refusal->reason);
      return out;
    }
  }
}

std::optional<Ending> ClientChannel::act(ws::ClientItem& item, bool compressed, ClientRead& out) {
  switch (item.kind) {
    case ws::ClientItem::Kind::ping:
      metrics::subscriber_messages_total().with("ping").inc();
      // Pongs build up in `out.replies` across the whole read, so several Pings in one read are
      // all answered.
      out.replies += ws::pong_frame(item.payload);
      return std::nullopt;
    case ws::ClientItem::Kind::pong:
      metrics::subscriber_messages_total().with("pong").inc();
      return std::nullopt;
    case ws::ClientItem::Kind::close:
      metrics::subscriber_messages_total().with("close").inc();
      // Answered with the client's own code, as RFC 6455 suggests; an empty Close with an
      // empty one.
      return Ending::closed_by_client(item.close_code);
    case ws::ClientItem::Kind::text:
      return on_text(item.payload, compressed, out);
  }
  return std::nullopt;
}

// A text message from the client: a filter message. An invalid one changes nothing and
// ends the session.
std::optional<Ending> ClientChannel::on_text(std::string_view text, bool compressed, ClientRead& out) {
  Result<FilterMessage> message = parse_filter_message(text);
  if (!message) return refuse_client(ws::CloseCode::policy_violation, message.error().message);
  std::string_view limit;
  Result<Subscription> next =
      Subscription::from_lists(message->wantedCollections, message->wantedDids, compressed, true, &limit);
  if (!next) {
    metrics::subscriber_limit_refusals_total().with(limit).inc();
    return refuse_client(ws::CloseCode::policy_violation, next.error().message);
  }
  metrics::subscriber_messages_total().with("filter").inc();
  // Each valid filter message overwrites the last, so the last one in a read wins.
  out.filter = std::move(next).value();
  // Any valid filter message counts as the hello.
  greeted_ = true;
  return std::nullopt;
}

asio::awaitable<void> ClientChannel::wait(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  const ScopedHook hook(waiting_, timer);  // noted and wake end the wait: both run on this strand
  // as_tuple hands back the cancel error instead of throwing it, so a wake ends the wait the same
  // way the deadline does.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tarnwheel
