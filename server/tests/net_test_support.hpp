// net_test_support.hpp -- tasks on the daemon's runtime awaited from a test's thread, and a
// blocking raw HTTP client, for tests that drive the listeners through real loopback sockets.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "runtime.hpp"

namespace tarnwheel::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Starts `task` on `runtime`; the future holds its result, for a test's thread to wait on.
template <class T>
std::future<T> spawn(Runtime& runtime, asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto fulfil = [](asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
    try {
      promise->set_value(co_await std::move(task));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  asio::co_spawn(runtime.context(), fulfil(std::move(task), std::move(promise)), asio::detached);
  return future;
}

// A blocking client connection to 127.0.0.1:port with a receive timeout.
class RawClient {
 public:
  explicit RawClient(unsigned short port, std::chrono::seconds timeout = std::chrono::seconds(20)) : sock_(ioc_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }

  // Reads one response; `head` when it answers a HEAD request (no body follows).
  bhttp::response<bhttp::string_body> read_response(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    bhttp::read(sock_, buffer_, parser);
    return parser.release();
  }
  // Sends `request_text` and reads its response.
  bhttp::response<bhttp::string_body> roundtrip(const std::string& request_text, bool head = false) {
    send(request_text);
    return read_response(head);
  }
  // True when the server has closed the connection (reads EOF or reset) within the timeout.
  bool closed_by_peer() {
    char c;
    boost::system::error_code ec;
    sock_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& socket() { return sock_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  boost::beast::flat_buffer buffer_;
};

// A GET (or other method) request line with a Host header.
inline std::string simple_request(const std::string& method, const std::string& target,
                                  const std::string& extra_headers = "", const std::string& version = "1.1") {
  return method + " " + target + " HTTP/" + version + "\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

}  // namespace tarnwheel::testing
