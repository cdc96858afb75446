// server.cpp -- the subscriber listener: routes, the /subscribe handshake and admission
// checks, /health, the dictionary when it is served, and the hand-over of admitted
// connections to their sessions.
#include "ws_server/server.hpp"

#include <zstd.h>

#include <utility>

#include "dictionary.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "metrics_endpoint.hpp"
#include "tarnwheel/text.hpp"
#include "ws_server/options.hpp"
#include "ws_server/session.hpp"
#include "ws_server/subscriber_log.hpp"
#include "ws_server/subscription.hpp"
#include "ws_server/wire.hpp"

namespace tarnwheel {
namespace {

namespace bhttp = boost::beast::http;
using http::Reply;
using http::Request;
using http::Status;

// The first Connection value, lower-cased, contains "upgrade" (so "keep-alive, Upgrade"
// passes). Only ASCII letters can lower-case into "upgrade", so ASCII lowering suffices.
bool connection_asks_upgrade(std::string_view value) {
  if (!valid_utf8(value)) return false;
  std::string lowered(value);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered.find("upgrade") != std::string::npos;
}

// The first value of `field`, or nullopt when the header is absent.
std::optional<std::string_view> first_value(const Request& req, bhttp::field field) {
  auto it = req.find(field);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// The first Connection value, counting one the HTTP side could not parse as a token list
// (which reaches us under another name, in its place among the fields).
std::optional<std::string_view> first_connection_value(const Request& req) {
  for (const auto& f : req) {
    if (f.name() == bhttp::field::connection ||
        (f.name() == bhttp::field::unknown && equals_ignoring_ascii_case(f.name_string(), http::UNPARSED_CONNECTION_FIELD)))
      return std::string_view(f.value().data(), f.value().size());
  }
  return std::nullopt;
}

Reply refuse(Status status, std::string_view body) { return {http::text_response(status, body), {}}; }

// A refused query: the body is "Failed to deserialize query string: " and the reason. With
// the subscriber log on, the key whose value was refused is named beside it, in
// REFUSED_KEY_HEADER, so that a client (and the log's refusal record) can tell which option
// to mend without the reason changing; off, the response is exactly the fixed one.
Reply refuse_query(const WsServerState& state, std::string_view reason, std::string_view key) {
  Reply reply = refuse(Status::bad_request, "Failed to deserialize query string: " + std::string(reason));
  if (state.features.log_subscribers && !key.empty()) reply.response.set(REFUSED_KEY_HEADER, key);
  return reply;
}

// What an admitted request keeps for its session until the 101 has been delivered.
struct Handover {
  HubReceiver receiver;
  Subscription subscription;
  SubscriberSlot slot;
  std::optional<std::int64_t> cursor;  // only with an event log
  bool hello = false;                  // sends nothing before the client's first filter message
};

// /subscribe: the checks in their fixed order, the first failing one answers; then
// admission, the 101 and the hand-over of the socket to a new session.
Reply subscribe(const Request& req, const std::shared_ptr<const WsServerState>& state) {
  if (req.method() != bhttp::verb::get) return refuse(Status::method_not_allowed, "Request method must be `GET`");
  auto connection = first_connection_value(req);
  if (!connection || !connection_asks_upgrade(*connection))
    return refuse(Status::bad_request, "Connection header did not include 'upgrade'");
  auto upgrade = first_value(req, bhttp::field::upgrade);
  if (!upgrade || !equals_ignoring_ascii_case(*upgrade, "websocket"))
    return refuse(Status::bad_request, "`Upgrade` header did not include 'websocket'");
  auto version = first_value(req, bhttp::field::sec_websocket_version);
  if (!version || !equals_ignoring_ascii_case(*version, "13"))
    return refuse(Status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  auto key = first_value(req, bhttp::field::sec_websocket_key);
  if (!key) return refuse(Status::bad_request, "`Sec-WebSocket-Key` header missing");
  // The upgrade mechanism (101 and a protocol switch on the same connection) exists only
  // from HTTP/1.1 on; an HTTP/1.0 connection has no upgrade to offer.
  if (req.version() < 11)
    return refuse(Status::upgrade_required, "WebSocket request couldn't be upgraded since no upgrade state was present");

  std::string_view refused_key;
  auto options = parse_subscribe_options(http::request_query(req.target()), &refused_key);
  if (!options) return refuse_query(*state, options.error().message, refused_key);
  // With the channel on, a wanted collection ending in ".*" is a prefix.
  std::string_view limit;
  auto built = Subscription::from_options(*options, state->channel.enabled, &limit);
  if (!built) {
    // The wanted-keys caps: refused like any query the options cannot take, and counted.
    metrics::subscriber_limit_refusals_total().with(limit).inc();
    return refuse_query(*state, built.error().message, limit == "wanted_dids" ? "wantedDids" : "wantedCollections");
  }
  Subscription subscription = std::move(built).value();
  if (subscription.compressed() && !zstd_dictionary())
    return refuse(Status::service_unavailable, "compress=true is unavailable: zstd dictionary not vendored in this build");

  // The gauge joins the exposition with the first request that reaches this check,
  // whatever its outcome; admission itself counts slots, not the gauge.
  (void)metrics::subscribers_connected();
  auto slot = SubscriberSlot::take(state);
  if (!slot) {
    metrics::subscribers_total().with("rejected_capacity").inc();
    return refuse(Status::service_unavailable, "at subscriber capacity");
  }

  http::Response res(Status::switching_protocols, 11);
  res.set(bhttp::field::connection, "upgrade");
  res.set(bhttp::field::upgrade, "websocket");
  res.set(bhttp::field::sec_websocket_accept, ws::accept_key(*key));
  // Subscribed before the 101 goes out, so an event the client causes right after reading
  // it is delivered. If the 101 cannot be delivered the hand-over never runs and dropping
  // it gives back the slot and the receiver.
  // Without a log the cursor has been validated and has no further effect.
  const std::optional<std::int64_t> cursor = state->replay.log ? options->cursor : std::nullopt;
  // `requireHello` means something only to a session that reads its client.
  const bool hello = state->channel.enabled && options->requireHello.value_or(false);
  auto handover = std::make_shared<Handover>(
      Handover{state->hub.subscribe(), std::move(subscription), std::move(*slot), cursor, hello});
  auto take_over = [handover = std::move(handover)](http::tcp::socket socket) {
    start_subscriber_session(std::move(socket), std::move(handover->receiver), std::move(handover->subscription),
                             std::move(handover->slot), handover->cursor, handover->hello);
  };
  return {std::move(res), std::move(take_over)};
}

Reply health(const WsServerState& state) {
  if (const auto why = state.translator->unhealthy()) return refuse(Status::service_unavailable, *why);
  return refuse(Status::ok, "ok");
}

// The built-in dictionary and its ID as the path and the headers name it ("1612007021"),
// or nullopt in a build without one. The ID is read from the bytes, so that a dictionary
// trained and built in later is named by its own.
struct ServedDictionary {
  std::string_view bytes;
  std::string id;
};
const std::optional<ServedDictionary>& served_dictionary() {
  static const std::optional<ServedDictionary> served = []() -> std::optional<ServedDictionary> {
    const auto bytes = zstd_dictionary();
    if (!bytes) return std::nullopt;
    return ServedDictionary{*bytes, std::to_string(ZSTD_getDictID_fromDict(bytes->data(), bytes->size()))};
  }();
  return served;
}

// Whether an If-None-Match value ("*", or entity tags separated by commas, weak ones
// with "W/") names `etag`.
bool etag_listed(std::string_view value, std::string_view etag) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view tag = value.substr(0, comma);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// GET /dictionary and GET /dictionary/{id}: the dictionary compressed messages are made
// with, its ID in the Tarnwheel-Dictionary-Id header and as the entity tag. The bytes
// under one ID never change (a new dictionary gets a new ID), so /dictionary/{id} may be
// cached for a year without asking again; /dictionary names whatever this daemon has and
// must be checked with it each time (an upgrade may bring another), which an entity tag
// the client already holds makes a 304 without a body. nullopt: not a dictionary path
// (another ID, or a build without a dictionary), which the caller answers 404.
std::optional<Reply> dictionary(const Request& req, std::string_view path) {
  const auto& served = served_dictionary();
  if (!served) return std::nullopt;
  constexpr std::string_view latest = "/dictionary", named = "/dictionary/";
  const bool by_id = path.starts_with(named);
  if (by_id ? path.substr(named.size()) != served->id : path != latest) return std::nullopt;
  if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) return Reply{http::method_not_allowed(), {}};

  const std::string etag = "\"" + served->id + "\"";
  // Several If-None-Match lines are one list, as if joined by commas (RFC 9110, 5.3): a tag
  // on any of them counts.
  bool unchanged = false;
  for (auto [f, end] = req.equal_range(bhttp::field::if_none_match); f != end && !unchanged; ++f)
    unchanged = etag_listed({f->value().data(), f->value().size()}, etag);
  http::Response res(unchanged ? Status::not_modified : Status::ok, 11);
  res.set(bhttp::field::etag, etag);
  res.set("Tarnwheel-Dictionary-Id", served->id);
  res.set(bhttp::field::cache_control, by_id ? "public, max-age=31536000, immutable" : "no-cache");
  if (!unchanged) {
    res.set(bhttp::field::content_type, "application/octet-stream");
    res.body().assign(served->bytes.data(), served->bytes.size());
  }
  return Reply{std::move(res), {}};
}

// Exact, case-sensitive paths; the query is ignored. HEAD is dispatched to the GET
// handlers (the HTTP layer drops the body); /subscribe refuses it itself.
Reply answer(const Request& req, std::string_view path, const std::shared_ptr<const WsServerState>& state) {
  const bool get_or_head = req.method() == bhttp::verb::get || req.method() == bhttp::verb::head;
  if (path == "/subscribe") return get_or_head ? subscribe(req, state) : Reply{http::method_not_allowed(), {}};
  if (path == "/health") return get_or_head ? health(*state) : Reply{http::method_not_allowed(), {}};
  if (path == "/metrics") return {get_or_head ? metrics_handler() : http::method_not_allowed(), {}};
  if (state->features.serve_dictionary && path.starts_with("/dictionary"))
    if (auto reply = dictionary(req, path)) return std::move(*reply);
  return {http::empty_response(Status::not_found), {}};
}

// Whether `status`, answered for `path`, turns a client away: every 4xx, and a 503 of
// /subscribe (full, or no dictionary). /health's 503 is its answer, not a refusal.
bool is_refusal(std::string_view path, unsigned status) {
  return (status >= 400 && status < 500) || (status == 503 && path == "/subscribe");
}

Reply route(const Request& req, const http::tcp::endpoint& peer, const std::shared_ptr<const WsServerState>& state) {
  const auto path = http::request_path(req.target());
  Reply reply = answer(req, path, state);
  if (state->refusals.enabled() && is_refusal(path, reply.response.result_int()))
    state->refusals.refused(peer, req, reply.response);
  return reply;
}

}  // namespace

http::Handler ws_server_handler(std::shared_ptr<const WsServerState> state) {
  return [state = std::move(state)](const Request& req, const http::tcp::endpoint& peer) {
    return route(req, peer, state);
  };
}

boost::asio::awaitable<Result<void>> run_ws_server(std::string ws_bind, std::shared_ptr<const WsServerState> state,
                                                   http::BoundHook on_bound) {
  auto acceptor = co_await http::bind_listener(ws_bind);
  if (!acceptor) co_return std::move(acceptor).error();
  log::info(log::target::ws_server, "WS server listening", {{"bind", log::Disp{ws_bind}}});
  if (on_bound) on_bound(acceptor->local_endpoint());
  co_return co_await http::serve(std::move(acceptor).value(), ws_server_handler(std::move(state)),
                                 log::target::ws_server);
}

boost::asio::awaitable<Result<void>> run_ws_server(std::string ws_bind, HubSender hub, std::uint64_t max_subscribers,
                                                   std::shared_ptr<const TranslatorLink> translator,
                                                   ReplaySource replay, ChannelOptions channel, WsFeatures features) {
  auto state = std::make_shared<const WsServerState>(std::move(hub), max_subscribers, SEND_STALL_TIMEOUT,
                                                     std::move(translator), std::move(replay), channel, features);
  co_return co_await run_ws_server(std::move(ws_bind), std::move(state), {});
}

}  // namespace tarnwheel
