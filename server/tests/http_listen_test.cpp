// http_listen_test.cpp -- binding, accept loop and HTTP connection serving, through real
// loopback sockets with a small handler of the test's own.
#include "http_listen.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "hub.hpp"
#include "ipc_client.hpp"
#include "logging.hpp"
#include "metrics_endpoint.hpp"
#include "net_test_support.hpp"

namespace tarnwheel {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::spawn;
using testing::simple_request;

// Answers every request with its own path as text, counting calls. A request for "/take"
// has its connection taken over, as a subscriber's is, and kept open; "/throw" throws.
struct EchoServer {
  explicit EchoServer(http::Limits limits = {}) {
    auto bound = spawn(rt, http::bind_listener("127.0.0.1:0")).get();
    if (!bound) throw std::runtime_error(bound.error().message);
    port = bound->local_endpoint().port();
    spawn(rt, http::serve(
        std::move(bound).value(),
        [this](const http::Request& req, const http::tcp::endpoint& peer) {
          ++calls;
          const std::string path(http::request_path(req.target()));
          if (path == "/throw") throw std::runtime_error("handler failed");
          if (path == "/peer")
            return http::Reply{http::text_response(http::Status::ok, peer.address().to_string() + " " +
                                                                         std::to_string(peer.port())),
                               {}};
          http::Reply reply{http::text_response(http::Status::ok, path), {}};
          if (path == "/take") {
            reply.take_over = [this](http::tcp::socket socket) {
              std::lock_guard lock(taken_mutex);
              taken.push_back(std::move(socket));
            };
          }
          return reply;
        },
        "test_listener", limits));
  }
  Runtime rt;
  unsigned short port = 0;
  std::atomic<int> calls{0};
  std::mutex taken_mutex;
  std::vector<http::tcp::socket> taken;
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

// The handler is told the client's address, the one the client's socket has.
TEST(Serve, HandlerIsToldThePeer) {
  EchoServer server;
  RawClient client(server.port);
  const auto local = client.socket().local_endpoint();
  EXPECT_EQ(client.roundtrip(simple_request("GET", "/peer")).body(),
            local.address().to_string() + " " + std::to_string(local.port()));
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

// A handler that throws costs its connection only, and the failure is logged.
TEST(Serve, HandlerExceptionEndsTheConnectionAndIsLogged) {
  log::Capture capture;
  EchoServer server;
  RawClient failing(server.port);
  failing.send(simple_request("GET", "/throw"));
  EXPECT_TRUE(failing.closed_by_peer());
  const auto is_report = [](const log::CapturedRecord& r) {
    return r.level == log::Level::error && r.message == "HTTP connection ended by an exception" &&
           r.target == "test_listener" && r.field("err") == "handler failed";
  };
  EXPECT_TRUE(capture.wait_for(is_report, 10s));
  RawClient next(server.port);
  EXPECT_EQ(next.roundtrip(simple_request("GET", "/next")).body(), "/next");
}

// At the cap a listener stops accepting: a further client waits and is served as soon as
// an open connection ends. A connection taken over (a subscriber's) no longer counts.
TEST(Serve, ConnectionCapMakesFurtherClientsWait) {
  http::Limits limits;
  limits.max_connections = 2;
  EchoServer server(limits);
  auto a = std::make_unique<RawClient>(server.port);
  RawClient b(server.port);
  EXPECT_EQ(a->roundtrip(simple_request("GET", "/a")).body(), "/a");
  EXPECT_EQ(b.roundtrip(simple_request("GET", "/take")).body(), "/take");

  RawClient c(server.port);
  c.send(simple_request("GET", "/c"));
  EXPECT_EQ(c.read_response().body(), "/c");  // b's connection left the count

  RawClient d(server.port);
  d.send(simple_request("GET", "/d"));
  // a and c hold both places: d waits while they are served.
  EXPECT_EQ(a->roundtrip(simple_request("GET", "/a2")).body(), "/a2");
  EXPECT_EQ(c.roundtrip(simple_request("GET", "/c2")).body(), "/c2");
  EXPECT_EQ(server.calls.load(), 5);
  a.reset();
  EXPECT_EQ(d.read_response().body(), "/d");
  EXPECT_EQ(server.calls.load(), 6);
}

// The in-memory connection: pipelined requests are answered in turn until a refusal, the
// end of the input or a hand-over ends the connection.
TEST(ServeBytes, AnswersLikeAConnection) {
  const http::Handler echo = [](const http::Request& req, const http::tcp::endpoint&) {
    const std::string path(http::request_path(req.target()));
    http::Reply reply{http::text_response(http::Status::ok, path), {}};
    if (path == "/take") reply.take_over = [](http::tcp::socket) { FAIL() << "no socket to hand over"; };
    return reply;
  };
  // The status lines of the responses in `output`, in order.
  const auto statuses = [](const std::string& output) {
    std::vector<std::string> out;
    for (auto at = output.find("HTTP/1.1 "); at != std::string::npos; at = output.find("HTTP/1.1 ", at + 1))
      out.push_back(output.substr(at + 9, 3));
    return out;
  };
  struct Case {
    std::string input;
    std::vector<std::string> statuses;
    bool handed_over;
  } cases[] = {
      {simple_request("GET", "/a") + simple_request("HEAD", "/b") + "GET /x HTTP/9\r\n\r\n" + simple_request("GET", "/c"),
       {"200", "200", "400"}, false},
      {simple_request("GET", "/a") + simple_request("GET", "/take") + simple_request("GET", "/after"), {"200", "200"}, true},
      {simple_request("GET", "/big", "X-Fill: " + std::string(20000, 'a') + "\r\n"), {"431"}, false},
      {"GET /partial HTTP/1.1\r\nHost: x\r\n", {}, false},
  };
  for (const auto& c : cases) {
    const http::Served served = http::serve_bytes(c.input, echo);
    SCOPED_TRACE(served.output);
    EXPECT_EQ(statuses(served.output), c.statuses);
    EXPECT_EQ(served.handed_over, c.handed_over);
  }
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

// A connected TCP socket to 127.0.0.1:port (the handshake completes in the listener's
// backlog whether or not the server has accepted it).
int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// Whether `fd` has something to read within `timeout`.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// With 64 descriptors (the limit that let 100 idle clients of the metrics port keep the
// translator out), the metrics listener holds a capped number of connections and the
// translator client still connects while the flood lasts. The server runs in a child
// process, whose descriptor limit is its own, on the child's one thread (a thread started
// after fork is more than ThreadSanitizer supports).
TEST(Serve, IdleClientsLeaveDescriptorsForTheTranslator) {
  char dir_template[] = "/tmp/tarnwheel-fd-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string socket_path = dir + "/translator.sock";
  int port_pipe[2];
  ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    boost::asio::io_context ioc(1);
    const int port_out = port_pipe[1];
    boost::asio::co_spawn(ioc,
                          run_metrics_server("127.0.0.1:0",
                                             [port_out](const http::tcp::endpoint& ep) {
                                               const std::uint16_t port = ep.port();
                                               if (::write(port_out, &port, sizeof port) != sizeof port) ::_exit(3);
                                             }),
                          boost::asio::detached);
    HubEnds hub = create_hub(1024);
    boost::asio::co_spawn(ioc,
                          run_translator_client(socket_path, hub.sender, std::make_shared<TranslatorLink>(),
                                                BackoffPolicy{20ms, 100ms}),
                          boost::asio::detached);
    ioc.run();  // until the parent kills it
    ::_exit(4);
  }
  ::close(port_pipe[1]);
  struct Cleanup {
    pid_t child;
    std::string dir;
    std::vector<int> fds;
    ~Cleanup() {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      for (int fd : fds) ::close(fd);
      std::filesystem::remove_all(dir);
    }
  } cleanup{child, dir, {port_pipe[0]}};

  std::uint16_t port = 0;
  ASSERT_TRUE(readable(port_pipe[0], 20s)) << "no metrics listener";
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  // 100 clients each send a request and then stay idle; they are accepted in the order
  // they connected, so the first ones' answers show the flood is being taken in.
  const std::string request = simple_request("GET", "/metrics");
  std::vector<int> flood;
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    cleanup.fds.push_back(fd);
    flood.push_back(fd);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  const std::size_t cap = http::connection_cap(64);
  for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(readable(flood[i], 20s)) << "client " << i << " not served";

  // Now the translator appears; the client must connect while the idle clients stay.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  cleanup.fds.push_back(listener);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 8), 0);
  EXPECT_TRUE(readable(listener, 20s)) << "the translator client never connected";
  // The clients beyond the cap are still waiting to be accepted.
  EXPECT_FALSE(readable(flood[cap], 0ms));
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
