// metrics_endpoint.cpp -- placeholder task: waits for ever until the real one lands.
#include "metrics_endpoint.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwheel {

boost::asio::awaitable<Result<void>> run_metrics_server(std::string) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::hours(24));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace tarnwheel
