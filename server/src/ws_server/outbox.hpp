// outbox.hpp -- the write side of one subscriber socket: a write of framed messages, its
// rest finished within the send bound, control frames, and the Close at the end.
//
// Why one type: what may go on a subscriber's wire next depends on what went before (a
// write the socket took only part of must be finished before anything else, a Close may
// follow only a whole message), and the messages sent are counted exactly as they get out
// whole, whoever started the write (the dispatcher's pass through io_uring, or the
// session's own coroutine). Each write has one outcome value. The socket's two send loops
// are `send_now` (socket_writes.cpp: what the socket takes at once) and `write_within`
// below (all of it, waiting for room up to the bound).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ws_server/batch.hpp"

namespace tarnwheel {

// What one write did.
struct WriteOutcome {
  enum class State : std::uint8_t {
    all,     // every byte is out
    partly,  // the socket took part of it: the rest waits in the outbox (finish)
    failed,  // the socket failed, or made no progress for the send bound
  };
  State state = State::all;
  Delivered sent;       // the messages that got out whole with this write (to be counted)
  std::string failure;  // when failed: why (the OS error text, or "send timed out")

  bool ok() const noexcept { return state != State::failed; }
};

class Outbox {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit Outbox(boost::asio::ip::tcp::socket socket) noexcept : socket_(std::move(socket)) {}

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
  int fd() noexcept { return socket_.native_handle(); }
  // Whether a write's rest is waiting: nothing else may be written before it (finish).
  bool unfinished() const noexcept { return rest_ != nullptr; }

  // Settles a write of `region` that was made elsewhere and got `result` bytes out (or
  // failed with -errno): a rest the socket did not take stays here, for finish.
  WriteOutcome settle(const Batch& batch, const Region& region, long result);
  // Writes `region` now, and what the socket does not take at once within `bound` (of no
  // progress): all, or failed. Only while nothing is unfinished.
  boost::asio::awaitable<WriteOutcome> write(const Batch& batch, const Region& region, Duration bound);
  // Finishes the waiting rest within `bound`: all, or failed.
  boost::asio::awaitable<WriteOutcome> finish(Duration bound);
  // Writes `frames` (control frames, never counted as messages) whole within `bound`. Only
  // while nothing is unfinished, so they land between two messages.
  boost::asio::awaitable<WriteOutcome> write_control(std::string_view frames, Duration bound);
  // Sends `close` (a Close frame) within `bound` if the wire is between two messages, then
  // shuts the socket down and closes it; the outcome does not matter. Not sent when a
  // failed write stopped inside a message: its bytes would land in that message's payload,
  // and a client missing exactly that many bytes would accept a corrupted message. Closing
  // the socket alone leaves the message visibly cut short.
  boost::asio::awaitable<void> close(std::string close, Duration bound);

 private:
  // Writes `bytes` completely, waiting for room while the socket makes progress within
  // `bound`; consumes `bytes` as they go out. Returns the failure's text, or empty.
  boost::asio::awaitable<std::string> write_within(std::string_view& bytes, Duration bound);

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<Unwritten> rest_;  // a write's rest, while one waits
  bool mid_message_ = false;         // a failed write left part of a message on the wire
};

}  // namespace tarnwheel
