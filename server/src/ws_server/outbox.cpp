// outbox.cpp -- one subscriber socket's writes, their rests and their outcomes.
#include "ws_server/outbox.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ws_server/socket_writes.hpp"

namespace tarnwheel {
namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

WriteOutcome Outbox::settle(const Batch& batch, const Region& region, long result) {
  if (result < 0) {
    // Nothing of it went out: the wire is where the previous write left it.
    return {WriteOutcome::State::failed, {}, std::system_category().message(static_cast<int>(-result))};
  }
  const auto written = static_cast<std::size_t>(result);
  if (written == region.size()) return {WriteOutcome::State::all, batch.all(region), {}};
  // A slow subscriber keeps at most one write's rest (MAX_BATCH_BYTES plus the last
  // message) until its socket drains; the session takes nothing new meanwhile.
  rest_ = std::make_unique<Unwritten>(batch, region, written);
  return {WriteOutcome::State::partly, whole_messages(rest_->ends, written), {}};
}

asio::awaitable<WriteOutcome> Outbox::write(const Batch& batch, const Region& region, Duration bound) {
  WriteOutcome out = settle(batch, region, send_now(fd(), batch.bytes(region)));
  if (out.state != WriteOutcome::State::partly) co_return out;
  const Delivered before = out.sent;
  out = co_await finish(bound);
  out.sent.count += before.count;
  out.sent.payload_bytes += before.payload_bytes;
  co_return out;
}

asio::awaitable<WriteOutcome> Outbox::finish(Duration bound) {
  const std::unique_ptr<Unwritten> rest = std::move(rest_);
  std::string_view left = rest->bytes;
  std::string failure = co_await write_within(left, bound);
  // Where the wire stopped, counted from the write's start; what was counted at settle
  // (the messages out whole by then) is not counted again.
  const std::size_t written = rest->offset + rest->bytes.size() - left.size();
  const Delivered before = whole_messages(rest->ends, rest->offset);
  Delivered now = whole_messages(rest->ends, written);
  now.count -= before.count;
  now.payload_bytes -= before.payload_bytes;
  if (failure.empty()) co_return WriteOutcome{WriteOutcome::State::all, now, {}};
  mid_message_ = !at_message_boundary(rest->ends, written);
  co_return WriteOutcome{WriteOutcome::State::failed, now, std::move(failure)};
}

asio::awaitable<WriteOutcome> Outbox::write_control(std::string_view frames, Duration bound) {
  const std::size_t size = frames.size();
  std::string failure = co_await write_within(frames, bound);
  if (failure.empty()) co_return WriteOutcome{};
  // A control frame cut short is as much a torn message as any (the frames are Pongs, each
  // a few bytes: any part of them out counts as a cut).
  mid_message_ = frames.size() != size;
  co_return WriteOutcome{WriteOutcome::State::failed, {}, std::move(failure)};
}

asio::awaitable<void> Outbox::close(std::string close, Duration bound) {
  std::string_view bytes = close;
  if (!mid_message_ && !rest_) (void)co_await write_within(bytes, bound);
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// A write that makes no progress for `bound` fails with "send timed out"; other failures
// carry the OS error text (a cancelled wait: the operation's).
asio::awaitable<std::string> Outbox::write_within(std::string_view& bytes, Duration bound) {
  using namespace asio::experimental::awaitable_operators;
  auto deadline = Clock::now() + bound;
  std::optional<asio::steady_timer> timer;  // made on the first wait
  while (!bytes.empty()) {
    const long n = send_now(fd(), bytes);
    if (n < 0) co_return std::system_category().message(static_cast<int>(-n));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      deadline = Clock::now() + bound;
      continue;
    }
    // The socket buffer is full: wait until it drains, but not past the deadline.
    if (!timer) timer.emplace(socket_.get_executor());
    timer->expires_at(deadline);
    auto ready = co_await (socket_.async_wait(asio::ip::tcp::socket::wait_write, use_tuple) ||
                           timer->async_wait(use_tuple));
    if (ready.index() == 1) co_return std::string("send timed out");
    if (auto [ec] = std::get<0>(ready); ec) co_return ec.message();
  }
  co_return std::string();
}

}  // namespace tarnwheel
