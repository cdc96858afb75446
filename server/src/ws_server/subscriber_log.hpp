// subscriber_log.hpp -- the opt-in subscriber log ([logging] subscribers): who each session
// serves and how it went, carried by its start and end records, what it wants after each
// filter change, and one record for each request the subscriber listener refuses,
// rate-limited.
//
// Off (the default), nothing here writes anything: the session records keep their own
// fields only and refusals leave no record, as the subscriber service always did.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "http_listen.hpp"
#include "logging.hpp"
#include "ws_server/options.hpp"
#include "ws_server/subscription.hpp"

namespace tarnwheel {

// Refusal records written at most per second; the rest are counted in one record
// ("requests refused, records suppressed"), written with the first refusal after that
// second. A client can make refusals as fast as it can send requests, each one costing
// it a few bytes: the log must not become the cheapest way to load the daemon.
inline constexpr unsigned REFUSAL_RECORDS_PER_SECOND = 10;

// How many bytes of a client's text (a path, a list of wanted names) a record carries
// before it is cut: enough to recognise a client, never a way to flood the log.
inline constexpr std::size_t CLIENT_TEXT_MAX = 200;

// The response header that names the query key whose value a 400 of /subscribe refused
// ("cursor" for "?cursor=abc"), the refusal text being fixed.
inline constexpr std::string_view REFUSED_KEY_HEADER = "Tarnwheel-Refused-Key";

// `peer` as "1.2.3.4:5678" or "[2001:db8::1]:5678"; an IPv4 client met on an IPv6 socket
// ("::ffff:1.2.3.4") is shown as the IPv4 address it is.
std::string peer_text(const boost::asio::ip::tcp::endpoint& peer);

// The wanted names of a subscription for a record: sorted, joined with ",", prefixes given
// with a "*" after them, cut after CLIENT_TEXT_MAX bytes ("… [cut, N bytes in all]").
// "" when nothing is wanted (no restriction).
std::string wanted_text(const WantedSet& names, const std::vector<std::string>& prefixes = {});

// Filter-change records one session writes at most per second; the rest are counted in
// one record ("subscriber filter changes, records suppressed", with `suppressed`), written
// with the next record of that session. A client may change its filter a few times a
// second; its records must not outnumber everyone else's.
inline constexpr unsigned FILTER_RECORDS_PER_SECOND = 1;

// What the subscriber log keeps of one session, and the session's records: who it serves,
// what it wants (at the start and after each filter change), and at its end how it went.
// Only sessions of a listener with the log on have one.
class SessionLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SessionLog(std::string peer) : peer_(std::move(peer)) {}

  // INFO "subscriber connected" with `compress`, `peer`, `collections`, `dids` and, for a
  // session that replays, `cursor`.
  void started(const Subscription& subscription, std::optional<std::int64_t> cursor);
  // INFO "subscriber filter changed" with the same fields as the start record (no cursor),
  // for `subscription`, the filter a message just set; rate-limited.
  void filter_changed(const Subscription& subscription);
  void sent(std::uint64_t messages, std::uint64_t payload_bytes) noexcept {
    events_ += messages;
    bytes_ += payload_bytes;
  }
  void lagged(std::uint64_t count) noexcept { lagged_ += count; }
  // INFO "subscriber disconnected" with `reason`, `peer`, `duration_ms`, `events`, `bytes`,
  // `lagged` and, when not empty, `err`; the filter-change records held back first.
  void ended(std::string_view reason, std::string_view err);

 private:
  void write_filters(std::string_view message, const Subscription& subscription, std::optional<std::int64_t> cursor);

  std::string peer_;
  Clock::time_point started_;
  std::uint64_t events_ = 0;  // messages sent whole
  std::uint64_t bytes_ = 0;   // their payload bytes
  std::uint64_t lagged_ = 0;  // events lost to lag, live or in the replay
  log::LimitedRecord filter_records_{log::Level::info, log::target::ws_server,
                                     "subscriber filter changes, records suppressed", FILTER_RECORDS_PER_SECOND};
};

// The refusal records of one listener. Thread-safe: requests are answered on every worker.
class RefusalLog {
 public:
  // With `enabled` false every call does nothing.
  explicit RefusalLog(bool enabled) : enabled_(enabled) {}

  bool enabled() const noexcept { return enabled_; }

  // Writes INFO "request refused" for `response`, the refusal of `request` from `peer`
  // (unless rate-limited): `peer`, `method`, `path` (cut), `query` (cut; only when the
  // request has one), `status`, `key` (only when the response names a refused query key)
  // and `reason` (the response's text body, or its status's reason phrase when it has none).
  void refused(const boost::asio::ip::tcp::endpoint& peer, const http::Request& request,
               const http::Response& response);

 private:
  const bool enabled_;
  std::mutex mu_;
  log::LimitedRecord limit_{log::Level::info, log::target::ws_server, "requests refused, records suppressed",
                            REFUSAL_RECORDS_PER_SECOND};  // guarded by mu_
};

}  // namespace tarnwheel
