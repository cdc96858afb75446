// client_channel.hpp -- what a session that reads its client (subscriber messages on) does
// with what the client sends: reads it in bounded amounts, acts on each thing in order
// (a Ping answered, a Close or something refused ending the session, a filter message
// replacing the filter), and waits for the hello of a client that asked to say one.
//
// The channel never writes and never touches the session's filter itself: a read returns
// what it found (the Pongs to write, the new filter, the end), and the session applies it
// between two of its writes, where a filter change takes effect exactly between two events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ws_server/client_reader.hpp"
#include "ws_server/ending.hpp"
#include "ws_server/subscription.hpp"

namespace tarnwheel {

// What one read of the client found.
struct ClientRead {
  std::optional<Ending> ending;        // the client's input ends the session
  std::optional<Subscription> filter;  // the filter its last filter message asked for
  std::string replies;                 // Pongs to write before anything else
  bool more = false;                   // stopped at the read bound: read again soon
};

class ClientChannel {
 public:
  using Clock = std::chrono::steady_clock;

  // What a session reads of its client at most in one read, before it lets the others of
  // its thread run: a client sending without end cannot keep the thread from them.
  static constexpr std::size_t READ_BOUND = 64 * 1024;

  ClientChannel(Clock::time_point now, bool wants_hello) noexcept
      : reader_(now), started_(now), greeted_(!wants_hello) {}

  // The client sent something, or hung up (which the next read finds): read at the
  // session's next message boundary; a hello wait in progress ends now.
  void noted() noexcept {
    pending_ = true;
    wake();
  }
  // Ends a hello wait in progress (the session is ending).
  void wake() noexcept {
    if (waiting_ != nullptr) waiting_->cancel();
  }
  bool pending() const noexcept { return pending_; }
  bool greeted() const noexcept { return greeted_; }
  Clock::time_point started() const noexcept { return started_; }

  // Reads what the client sent on `fd`, up to READ_BOUND, and acts on each thing in order.
  // Never suspends. `compressed`: the form a new filter keeps. A read that found the end
  // of the stream or a socket error ends the session as send_error, with the text.
  ClientRead read(int fd, bool compressed);

  // Waits until the client sends something (noted), wake, or `deadline`.
  boost::asio::awaitable<void> wait(Clock::time_point deadline);

 private:
  // One thing the client said; returns the end it makes.
  std::optional<Ending> act(ws::ClientItem& item, bool compressed, ClientRead& out);
  std::optional<Ending> on_text(std::string_view text, bool compressed, ClientRead& out);

  ws::ClientReader reader_;
  std::vector<ws::ClientItem> items_;         // of one read, acted on at once
  Clock::time_point started_;                 // when the session began: the hello wait counts from here
  boost::asio::steady_timer* waiting_ = nullptr;  // the hello wait, while the session waits for it
  bool pending_ = false;                      // the client sent something not read yet
  bool greeted_ = true;                       // false until the hello, for a session that asked for one
};

// The Ending of a session refused for something its client sent (or did not send), with
// the DEBUG record that says why.
Ending refuse_client(ws::CloseCode code, std::string_view reason, EndReason why = EndReason::client_error);

}  // namespace tarnwheel
