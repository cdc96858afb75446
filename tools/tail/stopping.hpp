// stopping.hpp -- whether a coroutine of tarnwheel-tail has been asked to stop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

namespace tarnwheel::tail {

// Whether the coroutine has been asked to stop (Ctrl-C ends the others through `||`).
// Operations it awaits then end with operation_aborted; nothing is to be reported.
inline boost::asio::awaitable<bool> stopping() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace tarnwheel::tail
