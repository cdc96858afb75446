// subscriber_log.cpp -- the subscriber log's texts and its rate-limited refusal records.
#include "ws_server/subscriber_log.hpp"

#include <algorithm>

#include <boost/beast/http/status.hpp>

#include "tarnwheel/text.hpp"

namespace tarnwheel {

std::string peer_text(const boost::asio::ip::tcp::endpoint& peer) {
  const boost::asio::ip::address address = peer.address();
  const std::string port = std::to_string(peer.port());
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string() + ":" + port;
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

std::string wanted_text(const WantedSet& names, const std::vector<std::string>& prefixes) {
  // Sorting views of the set makes the text the same for the same names whatever order the set
  // keeps them in; the prefixes come sorted already.
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const std::string_view name : sorted) {
    if (!out.empty()) out += ',';
    out += name;
  }
  // Example: names {b, a} and prefix "app.bsky." give "a,b,app.bsky.*"; both lists empty give "".
  for (const std::string& prefix : prefixes) {
    if (!out.empty()) out += ',';
    out += prefix;
    out += '*';
  }
  return clip_text(out, CLIENT_TEXT_MAX);
}

void RefusalLog::refused(const boost::asio::ip::tcp::endpoint& peer, const http::Request& request,
                         const http::Response& response) {
  // Both checks come before the lock, so a listener with the log off, or with INFO off for this
  // target, never contends on the mutex.
  if (!enabled_ || !log::enabled(log::Level::info, log::target::ws_server)) return;
  {
    std::lock_guard lk(mu_);
    // Only the rate limit is held under the lock; the record is built and written after it is
    // released, so workers do not wait on formatting.
    if (!limit_.admit()) return;
  }
  const std::string peer_shown = peer_text(peer);
  const std::string path = clip_text(http::request_path(request.target()), CLIENT_TEXT_MAX);
  const std::string query = clip_text(http::request_query(request.target()), CLIENT_TEXT_MAX);
  const auto method_name = request.method_string();
  const std::string method = clip_text({method_name.data(), method_name.size()}, 20);
  const auto phrase = boost::beast::http::obsolete_reason(response.result());
  // Example: a 404 with an empty body gives the reason "Not Found".
  const std::string_view reason =
      response.body().empty() ? std::string_view(phrase.data(), phrase.size()) : std::string_view(response.body());
  const auto key_field = response.find(REFUSED_KEY_HEADER);
  // An absent header leaves `key` empty, and the field is then left out.
  const std::string_view key =
      key_field == response.end() ? std::string_view{} : std::string_view(key_field->value().data(), key_field->value().size());
  std::vector<log::Field> fields = {{"peer", log::Disp{peer_shown}}, {"method", log::Str{method}}, {"path", log::Str{path}}};
  if (!query.empty()) fields.push_back({"query", log::Str{query}});
  fields.push_back({"status", static_cast<unsigned>(response.result_int())});
  if (!key.empty()) fields.push_back({"key", log::Str{key}});
  fields.push_back({"reason", log::Str{reason}});
  log::write(log::Level::info, log::target::ws_server, "request refused", fields);
}

void SessionLog::started(const Subscription& subscription, std::optional<std::int64_t> cursor) {
  // Set even when logging is off, since write_filters does its own level check and `ended`
  // measures the duration from here.
  started_ = Clock::now();
  write_filters("subscriber connected", subscription, cursor);
}

void SessionLog::filter_changed(const Subscription& subscription) {
  if (!log::enabled(log::Level::info, log::target::ws_server)) return;
  // A change past the per-second limit writes nothing here and is counted in the suppressed record
  // instead.
  if (filter_records_.admit({"peer", log::Disp{peer_}}))
    write_filters("subscriber filter changed", subscription, std::nullopt);
}

void SessionLog::ended(std::string_view reason, std::string_view err) {
  if (!log::enabled(log::Level::info, log::target::ws_server)) return;
  // Passing the latest time point writes any held-back filter-change count now, before the end
  // record, since this session writes no later record.
  filter_records_.catch_up({"peer", log::Disp{peer_}}, log::LimitedRecord::Clock::time_point::max());
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  std::vector<log::Field> fields = {{"reason", log::Str{reason}},
                                    {"peer", log::Disp{peer_}},
                                    {"duration_ms", static_cast<std::uint64_t>(duration.count())},
                                    {"events", events_},
                                    {"bytes", bytes_},
                                    {"lagged", lagged_}};
  if (!err.empty()) fields.emplace_back("err", log::Disp{err});
  log::write(log::Level::info, log::target::ws_server, "subscriber disconnected", fields);
}

void SessionLog::write_filters(std::string_view message, const Subscription& subscription,
                               std::optional<std::int64_t> cursor) {
  if (!log::enabled(log::Level::info, log::target::ws_server)) return;
  // Prefixes appear in `collections` with their "*"; the DID list has none.
  const std::string collections = wanted_text(subscription.collections(), subscription.collection_prefixes());
  const std::string dids = wanted_text(subscription.dids());
  std::vector<log::Field> fields = {{"compress", subscription.compressed()},
                                    {"peer", log::Disp{peer_}},
                                    {"collections", log::Str{collections}},
                                    {"dids", log::Str{dids}}};
  // Only a replaying session has a cursor to report.
  if (cursor) fields.emplace_back("cursor", *cursor);
  log::write(log::Level::info, log::target::ws_server, message, fields);
}

}  // namespace tarnwheel
