// http_listen_test.cpp -- binding, accept loop and HTTP connection serving, through real
// loopback sockets with a small handler of the test's own.
#include "http_listen.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "net_test_support.hpp"

namespace tarnwheel {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::spawn;
using testing::simple_request;

// Answers every request with its own path as text, counting calls.
struct EchoServer {
  explicit EchoServer(http::Limits limits = {}) {
    auto bound = spawn(rt, http::bind_listener("127.0.0.1:0")).get();
    if (!bound) throw std::runtime_error(bound.error().message);
    port = bound->local_endpoint().port();
    spawn(rt, http::serve(
        std::move(bound).value(),
        [this](const http::Request& req) {
          ++calls;
          return http::Reply{http::text_response(http::Status::ok, std::string(http::request_path(req.target()))), {}};
        },
        "test_listener", limits));
  }
  Runtime rt;
  unsigned short port = 0;
  std::atomic<int> calls{0};
};

TEST(BindListener, RefusesMalformedAddresses) {
  Runtime rt;
  struct Case {
    const char* address;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "invalid socket address"},
      {"localhost", "invalid socket address"},
      {"127.0.0.1:http", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"},
      {"localhost:", "invalid port value"},
      {"localhost:-1", "invalid port value"},
  };
  for (const auto& c : cases) {
    auto r = spawn(rt, http::bind_listener(c.address)).get();
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().message, c.error) << c.address;
  }
}

TEST(BindListener, AddressInUseReturnsTheOsError) {
  Runtime rt;
  auto first = spawn(rt, http::bind_listener("127.0.0.1:0")).get();
  ASSERT_TRUE(first.ok());
  auto port = first->local_endpoint().port();
  auto second = spawn(rt, http::bind_listener("127.0.0.1:" + std::to_string(port))).get();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "Address already in use");
  // Through the resolver path too: the error is the last address's OS error.
  auto third = spawn(rt, http::bind_listener("localhost:" + std::to_string(port))).get();
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message, "Address already in use");
}

TEST(BindListener, ResolvesAHostName) {
  Runtime rt;
  auto r = spawn(rt, http::bind_listener("localhost:0")).get();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->local_endpoint().address().is_loopback());
  EXPECT_NE(r->local_endpoint().port(), 0);
}

TEST(Serve, PersistentConnectionsHeadAndHttp10) {
  EchoServer server;
  RawClient client(server.port);
  auto a = client.roundtrip(simple_request("GET", "/one?x=1"));
  EXPECT_EQ(a.result_int(), 200);
  EXPECT_EQ(a.body(), "/one");
  EXPECT_EQ(a[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_FALSE(a[boost::beast::http::field::date].empty());
  // Same connection, second request; HEAD carries the GET length but no body.
  auto b = client.roundtrip(simple_request("HEAD", "/second"), /*head=*/true);
  EXPECT_EQ(b.result_int(), 200);
  EXPECT_EQ(b[boost::beast::http::field::content_length], "7");
  auto c = client.roundtrip(simple_request("GET", "/three"));
  EXPECT_EQ(c.body(), "/three");
  EXPECT_EQ(server.calls.load(), 3);

  // HTTP/1.0 without keep-alive: answered, then closed.
  RawClient old(server.port);
  auto d = old.roundtrip(simple_request("GET", "/old", "", "1.0"));
  EXPECT_EQ(d.result_int(), 200);
  EXPECT_EQ(d.version(), 10);
  EXPECT_TRUE(old.closed_by_peer());
}

TEST(Serve, SilentSlowAndOversizedClientsLoseTheirConnection) {
  http::Limits limits;
  limits.request_timeout = 300ms;
  limits.idle_timeout = 300ms;
  EchoServer server(limits);

  RawClient silent(server.port);
  EXPECT_TRUE(silent.closed_by_peer());

  // One header byte every 50 ms: progress, but the request never completes in time.
  RawClient dribbler(server.port);
  std::string request = simple_request("GET", "/slow");
  bool closed = false;
  for (std::size_t i = 0; i < request.size() - 1 && !closed; ++i) {
    boost::system::error_code ec;
    boost::asio::write(dribbler.socket(), boost::asio::buffer(&request[i], 1), ec);
    closed = static_cast<bool>(ec);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed || dribbler.closed_by_peer());

  // An idle keep-alive connection is closed after the idle timeout.
  RawClient idle(server.port);
  EXPECT_EQ(idle.roundtrip(simple_request("GET", "/a")).result_int(), 200);
  EXPECT_TRUE(idle.closed_by_peer());

  // Over the header limit: 431, then closed; a malformed request line: 400, then closed.
  RawClient huge(server.port);
  auto too_big = huge.roundtrip(simple_request("GET", "/big", "X-Fill: " + std::string(20000, 'a') + "\r\n"));
  EXPECT_EQ(too_big.result_int(), 431);
  EXPECT_TRUE(huge.closed_by_peer());
  RawClient garbage(server.port);
  EXPECT_EQ(garbage.roundtrip("GET /x HTTP/9 nonsense\r\n\r\n").result_int(), 400);
  EXPECT_TRUE(garbage.closed_by_peer());
  EXPECT_EQ(server.calls.load(), 1);
}

// The highest descriptor number this process holds.
int highest_descriptor() {
  int high = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    high = std::max(high, std::stoi(e.path().filename().string()));
  return high;
}
TEST(Serve, OutOfDescriptorsLogsAndPausesInsteadOfSpinning) {
  log::Capture capture;
  EchoServer server;
  // Client sockets are created before the limit drops, so only the server's accept fails.
  boost::asio::io_context client_ioc;
  boost::asio::ip::tcp::socket client(client_ioc);
  client.open(boost::asio::ip::tcp::v4());
  timeval tv{20, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest_descriptor() + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Fill every free number below the limit, so that no new descriptor can be made.
  std::vector<int> fillers;
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), server.port});

  auto is_accept_error = [](const log::CapturedRecord& r) {
    return r.level == log::Level::error && r.message == "accept error: Too many open files" &&
           r.target == "test_listener";
  };
  ASSERT_TRUE(capture.wait_for(is_accept_error, 10s));
  std::this_thread::sleep_for(2500ms);
  std::size_t errors = 0;
  for (const auto& r : capture.records()) errors += is_accept_error(r);
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GE(errors, 2u);
  EXPECT_LE(errors, 5u);  // one per second, not a spin

  // Once descriptors are back, the waiting connection is served.
  boost::asio::write(client, boost::asio::buffer(simple_request("GET", "/after")));
  boost::beast::flat_buffer buf;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(client, buf, res);
  EXPECT_EQ(res.body(), "/after");
}

TEST(RequestTarget, PathAndQueryOfOriginAndAbsoluteForms) {
  struct Case {
    std::string_view target, path, query;
  } cases[] = {
      {"/health", "/health", ""},
      {"/subscribe?wantedDids=a&compress=true", "/subscribe", "wantedDids=a&compress=true"},
      {"http://example.test/health", "/health", ""},
      {"http://example.test:9001/subscribe?cursor=5", "/subscribe", "cursor=5"},
      {"HTTPS://example.test", "/", ""},
      {"http://example.test?x=1", "/", "x=1"},
      {"*", "*", ""},
      {"health", "health", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(http::request_path(c.target), c.path);
    EXPECT_EQ(http::request_query(c.target), c.query);
  }
}

}  // namespace
}  // namespace tarnwheel
