// http_listen.cpp -- binding, the accept loop and HTTP/1.x connection serving.
#include "http_listen.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "logging.hpp"
#include "tarnwheel/text.hpp"

namespace tarnwheel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr int LISTEN_BACKLOG = 1024;

// The port of an address text: decimal digits only, 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "1.2.3.4:80" or "[v6]:80" as an endpoint; anything else is not a literal.
std::optional<tcp::endpoint> parse_literal(std::string_view text) {
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    auto addr = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(addr, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto addr = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(addr, *port);
}

// Opens, configures, binds and listens on one endpoint.
Result<tcp::acceptor> bind_one(const asio::any_io_executor& ex, const tcp::endpoint& ep) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) return Error(ec.message());
  return acceptor;
}

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Accept errors that concern only the connection being accepted.
bool is_per_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

// The descriptor limit of this process (the soft RLIMIT_NOFILE).
std::uint64_t descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::uint64_t{1} << 20;
  return limit.rlim_cur;
}

// The open connections of one listener, at most `cap`. The accept loop waits for a free
// slot before each accept and counts a connection in once accepted; the connection counts
// itself out when it ends or is handed over. The count and the wake-up timer live on the
// accept loop's strand; counting out is posted there, so it may happen on any thread.
class ConnectionSlots {
 public:
  ConnectionSlots(asio::strand<asio::any_io_executor> strand, std::size_t cap) : wake_(std::move(strand)), cap_(cap) {}

  // On the strand: returns once fewer than `cap` connections are open.
  asio::awaitable<void> free_slot() {
    while (open_ >= cap_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(use_tuple);  // cancelled by closed()
    }
  }
  // On the strand: a connection was accepted.
  void opened() noexcept { ++open_; }
  // Anywhere: a connection ended or was handed over.
  static void closed(const std::shared_ptr<ConnectionSlots>& slots) {
    asio::post(slots->wake_.get_executor(), [slots] {
      --slots->open_;
      slots->wake_.cancel();
    });
  }

 private:
  asio::steady_timer wake_;
  std::size_t cap_;
  std::size_t open_ = 0;
};

// The status for a request the parser refused, or nullopt when the read failed for another
// reason (end of stream, reset, timeout).
std::optional<Status> refusal_for(const boost::system::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == bhttp::error::need_more)
    return std::nullopt;
  if (ec == bhttp::error::header_limit) return Status::request_header_fields_too_large;
  if (ec == bhttp::error::body_limit) return Status::payload_too_large;
  return Status::bad_request;
}

bool is_tchar(char c) noexcept {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether `value` is a comma-separated list of tokens (empty elements allowed), which is
// what the parser takes for Connection.
bool is_token_list(std::string_view value) noexcept {
  for (std::size_t i = 0; i <= value.size();) {
    std::size_t end = value.find(',', i);
    if (end == std::string_view::npos) end = value.size();
    std::string_view element = value.substr(i, end - i);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
    for (char c : element)
      if (!is_tchar(c)) return false;
    i = end + 1;
  }
  return true;
}

// The end of the request head in `head` (just past the empty line), or npos. The search
// starts at `from`, up to where an earlier search found nothing.
std::size_t head_end(std::string_view head, std::size_t from = 0) noexcept {
  from = from > 3 ? from - 3 : 0;
  const auto crlf = head.find("\r\n\r\n", from);
  const auto lf = head.find("\n\n", from);
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  return crlf < lf ? crlf + 4 : lf + 2;
}

// Renames, in place, every Connection and Proxy-Connection field of the request head at
// the start of `head` whose value the parser would refuse (see UNPARSED_CONNECTION_FIELD).
void rename_unparsable_connection_fields(char* head, std::size_t size) {
  std::size_t line = std::string_view(head, size).find('\n');  // past the request line
  while (line != std::string_view::npos && line + 1 < size) {
    const std::size_t start = line + 1;
    const std::string_view rest(head + start, size - start);
    const std::size_t eol = rest.find('\n');
    if (eol == std::string_view::npos || eol == 0 || (eol == 1 && rest[0] == '\r')) return;  // end of head
    std::string_view field = rest.substr(0, eol);
    if (field.ends_with('\r')) field.remove_suffix(1);
    const std::size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = field.substr(0, colon);
      const bool connection = equals_ignoring_ascii_case(name, "Connection");
      const bool proxy = equals_ignoring_ascii_case(name, "Proxy-Connection");
      if ((connection || proxy) && !is_token_list(field.substr(colon + 1))) {
        // Same length, so nothing else in the buffer moves.
        const std::string_view renamed = connection ? UNPARSED_CONNECTION_FIELD : std::string_view("X-Bad-Proxy-Conn");
        std::copy(renamed.begin(), renamed.end(), head + start);
      }
    }
    line = start + eol;
  }
}

// Fills in what every response carries and makes the connection policy match the request.
void finish_response(Response& res, const Request& req) {
  res.version(req.version() == 10 ? 10 : 11);
  res.set(bhttp::field::date, http_date());
  if (res.result() == Status::switching_protocols) return;
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  // HEAD gets the GET answer's headers (content length included) without the body.
  if (req.method() == bhttp::verb::head) res.body().clear();
}

// What a Connection needs of its stream beyond reading and writing, for a socket: ending
// our side, and handing the socket over.
void shutdown_send(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}
void hand_over(beast::tcp_stream& stream, const std::function<void(tcp::socket)>& take_over) {
  take_over(stream.release_socket());
}

// A connection without a socket, for serve_bytes: reads hand out the client's bytes and
// then the end of the stream, writes collect what the server sends. Every operation
// completes at once (posted, as a socket's completion is), so the timeouts never matter.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type ex, std::string_view input) : ex_(std::move(ex)), input_(input) {}

  executor_type get_executor() const noexcept { return ex_; }
  void expires_after(std::chrono::steady_clock::duration) noexcept {}
  void expires_never() noexcept {}

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          const std::size_t n = asio::buffer_copy(into, asio::buffer(input_.data(), input_.size()));
          input_.remove_prefix(n);
          boost::system::error_code ec;
          if (n == 0 && asio::buffer_size(into) > 0) ec = asio::error::eof;
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          if (served_.handed_over || shut_) return complete(std::move(handler), asio::error::broken_pipe, 0);
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(from); it != asio::buffer_sequence_end(from); ++it) {
            const asio::const_buffer b = *it;
            served_.output.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
          }
          complete(std::move(handler), boost::system::error_code{}, n);
        },
        token, buffers);
  }

  friend void shutdown_send(MemoryStream& stream) { stream.shut_ = true; }
  // There is no socket to hand over: the hand-over is only recorded.
  friend void hand_over(MemoryStream& stream, const std::function<void(tcp::socket)>&) {
    stream.served_.handed_over = true;
  }

  Served& served() noexcept { return served_; }

 private:
  template <class Handler>
  void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    const auto ex = asio::get_associated_executor(handler, ex_);
    asio::post(ex, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
  }

  executor_type ex_;
  std::string_view input_;
  Served served_;
  bool shut_ = false;
};

// One HTTP connection: requests read one after the other (persistent connections), each
// answered with the handler, until the connection closes or a reply takes it over. Every
// wait on the client is bounded by the limits. A request over a limit or malformed is
// answered 431, 413 or 400 with an empty body, then the connection closes; any read or
// write failure closes it at once. Each step returns whether the connection goes on.
// `Stream` is a beast::tcp_stream, or a MemoryStream for serve_bytes.
template <class Stream>
class Connection {
 public:
  Connection(Stream& stream, const Handler& handler, const Limits& limits, std::string_view log_target,
             tcp::endpoint peer = {})
      : stream_(stream), handler_(handler), limits_(limits), log_target_(log_target), peer_(peer) {}

  // Serves until the connection is over. Never throws: an exception (a handler out of
  // memory) ends this connection only, and is logged at ERROR, since it is a fault of ours
  // or a daemon short of memory, never a client's doing.
  asio::awaitable<void> serve() {
    try {
      for (bool first = true;; first = false) {
        // From accept, the whole first request is timed; between requests the idle timeout.
        if (!co_await await_request(first ? limits_.request_timeout : limits_.idle_timeout)) co_return;
        if (!co_await read_head()) co_return;
        set_aside_unparsable_connection_fields();
        std::optional<Request> req = co_await read_request();
        if (!req) co_return;
        if (!co_await answer(*req)) co_return;
      }
    } catch (const std::exception& e) {
      log::error(log_target_, "HTTP connection ended by an exception", {{"err", log::Disp{e.what()}}});
    }
  }

 private:
  // Waits up to `timeout` for the first byte of the next request, unless it is here already.
  asio::awaitable<bool> await_request(std::chrono::steady_clock::duration timeout) {
    if (buffer_.size() > 0) co_return true;
    stream_.expires_after(timeout);
    co_return co_await read_more();
  }

  // Reads the whole head (or as much as the header limit lets the parser refuse), so that
  // Connection fields the parser would refuse can be set aside first. The request timeout
  // runs from here to the end of the request. Each search starts where the last one
  // stopped, so a client dribbling its head byte by byte costs linear time.
  asio::awaitable<bool> read_head() {
    stream_.expires_after(limits_.request_timeout);
    for (std::size_t searched = 0; head_end(buffered(), searched) == std::string_view::npos &&
                                   buffer_.size() <= limits_.header_limit;) {
      searched = buffer_.size();
      if (!co_await read_more()) co_return false;
    }
    co_return true;
  }

  // Renames the Connection fields the parser would refuse (see UNPARSED_CONNECTION_FIELD).
  void set_aside_unparsable_connection_fields() {
    const std::string_view head = buffered();
    rename_unparsable_connection_fields(static_cast<char*>(buffer_.data().data()),
                                        std::min(head_end(head), head.size()));
  }

  // Parses the request, reading the rest of it (its body); nullopt when the connection is
  // over: the parser refused the request (answered with refuse) or the client went away or
  // ran out of time (answered with nothing).
  asio::awaitable<std::optional<Request>> read_request() {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    parser.body_limit(limits_.body_limit);
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, use_tuple);
    if (!ec) co_return parser.release();
    if (auto status = refusal_for(ec)) co_await refuse(*status);
    co_return std::nullopt;
  }

  // A bare status line (no body, "Connection: close"), then the end of our side.
  asio::awaitable<void> refuse(Status status) {
    Response res(status, 11);
    res.set(bhttp::field::date, http_date());
    res.keep_alive(false);
    res.prepare_payload();
    stream_.expires_after(limits_.write_timeout);
    co_await bhttp::async_write(stream_, res, use_tuple);
    shutdown_send(stream_);
  }

  // The handler's reply, written in full; then the connection is handed over, closed
  // (the request did not keep it alive) or kept for the next request.
  asio::awaitable<bool> answer(const Request& req) {
    Reply reply = handler_(req, peer_);
    finish_response(reply.response, req);
    stream_.expires_after(limits_.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, reply.response, use_tuple);
    if (ec) co_return false;
    stream_.expires_never();
    if (reply.take_over) {
      hand_over(stream_, reply.take_over);
      co_return false;
    }
    if (!reply.response.keep_alive()) {
      shutdown_send(stream_);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> read_more() {
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), use_tuple);
    buffer_.commit(n);
    co_return !ec;
  }

  std::string_view buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  Stream& stream_;
  const Handler& handler_;
  const Limits limits_;
  const std::string_view log_target_;
  const tcp::endpoint peer_;
  beast::flat_buffer buffer_;
};

// Serves one connection from `peer`; `slots`, when set, is told when the connection is
// over, however it ends (the coroutine destroyed at shutdown included).
asio::awaitable<void> serve_connection(beast::tcp_stream stream, tcp::endpoint peer,
                                       std::shared_ptr<const Handler> handler, Limits limits,
                                       std::string_view log_target, std::shared_ptr<ConnectionSlots> slots) {
  struct CountOut {
    std::shared_ptr<ConnectionSlots> slots;
    ~CountOut() {
      if (slots) ConnectionSlots::closed(slots);
    }
  } count_out{std::move(slots)};
  co_await Connection<beast::tcp_stream>(stream, *handler, limits, log_target, peer).serve();
}

// The accept loop of `serve`, run on `strand`, where the connection slots are counted.
asio::awaitable<Result<void>> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Handler> handler,
                                          std::string_view log_target, Limits limits,
                                          asio::strand<asio::any_io_executor> strand) {
  auto ex = acceptor.get_executor();
  auto slots = std::make_shared<ConnectionSlots>(strand, limits.max_connections);
  asio::steady_timer pause(strand);
  for (;;) {
    co_await slots->free_slot();
    tcp::socket socket(asio::make_strand(ex));
    tcp::endpoint peer;  // filled by accept itself: no system call of its own
    auto [ec] = co_await acceptor.async_accept(socket, peer, use_tuple);
    if (ec) {
      if (is_per_connection_error(ec)) continue;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor.is_open())
        co_return Error(ec.message());
      // Typically EMFILE/ENFILE: the pending connection stays queued; retrying at once
      // would spin on the same error, so wait for descriptors to come back.
      log::error(log_target, fmt::format("accept error: {}", ec.message()));
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    slots->opened();
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto socket_strand = socket.get_executor();
    asio::co_spawn(socket_strand,
                   serve_connection(beast::tcp_stream(std::move(socket)), peer, handler, limits, log_target, slots),
                   asio::detached);
  }
}

}  // namespace

asio::awaitable<Result<tcp::acceptor>> bind_listener(std::string address) {
  auto ex = co_await asio::this_coro::executor;
  if (auto literal = parse_literal(address)) co_return bind_one(ex, *literal);

  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return Error("invalid socket address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (!parse_port(port_text)) co_return Error("invalid port value");

  // Asio's resolver runs getaddrinfo on its own thread, never on a worker thread.
  tcp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, port_text, tcp::resolver::numeric_service, use_tuple);
  if (ec) co_return Error(ec.message());
  if (results.empty()) co_return Error("could not resolve to any address");

  Error last("could not resolve to any address");
  for (const auto& entry : results) {
    auto bound = bind_one(ex, entry.endpoint());
    if (bound) co_return std::move(bound).value();
    last = std::move(bound).error();
  }
  co_return last;
}

std::size_t connection_cap(std::uint64_t descriptor_limit) noexcept {
  if (descriptor_limit < RESERVED_DESCRIPTORS + 8) return 1;
  return static_cast<std::size_t>((descriptor_limit - RESERVED_DESCRIPTORS) / 4);
}

asio::awaitable<Result<void>> serve(tcp::acceptor acceptor, Handler handler, std::string_view log_target,
                                    Limits limits) {
  if (limits.max_connections == 0) limits.max_connections = connection_cap(descriptor_limit());
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand,
                                    accept_loop(std::move(acceptor), std::make_shared<const Handler>(std::move(handler)),
                                                log_target, limits, strand),
                                    asio::use_awaitable);
}

Served serve_bytes(std::string_view input, const Handler& handler, Limits limits) {
  asio::io_context ioc(1);
  MemoryStream stream(ioc.get_executor(), input);
  Connection<MemoryStream> connection(stream, handler, limits, log::target::server);
  asio::co_spawn(ioc, connection.serve(), asio::detached);
  ioc.run();
  return std::move(stream.served());
}

namespace {

// The origin form of `target`: an absolute-form target ("http://host:port/path?query",
// which HTTP/1.1 servers must accept) loses its scheme and authority.
std::string_view origin_form(std::string_view target) noexcept {
  if (target.starts_with('/')) return target;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return target;
  for (char c : target.substr(0, scheme_end))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return target;
  const auto rest = target.substr(scheme_end + 3);
  const auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  // "http://host?x" has an empty path, which means "/"; its query is found by
  // request_query on the whole target.
  return rest[path] == '/' ? rest.substr(path) : std::string_view("/");
}

}  // namespace

std::string_view request_path(std::string_view target) noexcept {
  target = origin_form(target);
  return target.substr(0, target.find('?'));
}

std::string_view request_query(std::string_view target) noexcept {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

Response empty_response(Status status) {
  Response res(status, 11);
  return res;
}

Response text_response(Status status, std::string_view body) {
  Response res(status, 11);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body().assign(body.data(), body.size());
  return res;
}

Response method_not_allowed() {
  Response res(Status::method_not_allowed, 11);
  res.set(bhttp::field::allow, "GET,HEAD");
  return res;
}

}  // namespace tarnwheel::http
