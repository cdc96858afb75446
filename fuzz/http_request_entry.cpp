// http_request_entry.cpp -- arbitrary client bytes into the subscriber listener's HTTP
// side, served in memory: every request is answered with a well-formed status line or the
// connection is closed, and an admission hands the connection over after its 101.
#include <memory>
#include <string>
#include <string_view>

#include "entries.hpp"
#include "http_listen.hpp"
#include "hub.hpp"
#include "metrics.hpp"
#include "ws_server/server.hpp"

namespace tarnwheel::fuzz {
namespace {

// One hub and server state for the whole run, as the daemon has, and its router.
const std::shared_ptr<const WsServerState>& state() {
  static const auto s = std::make_shared<const WsServerState>(create_hub(1024).sender, 100);
  return s;
}
const http::Handler& route() {
  static const http::Handler handler = ws_server_handler(state());
  return handler;
}

bool known_status(std::string_view status) {
  for (std::string_view s : {"101", "200", "400", "404", "405", "413", "426", "431", "500", "503"})
    if (status == s) return true;
  return false;
}

}  // namespace

void http_request_entry(Input data) {
  const std::string_view input(reinterpret_cast<const char*>(data.data()), data.size());
  const auto connected_before = metrics::subscribers_connected().get();

  // An admitted request's connection is handed over without a socket, so no session
  // starts: the session is not what this target checks.
  const http::Served served = http::serve_bytes(input, route());
  const std::string_view output = served.output;

  if (!output.empty()) {
    FUZZ_CHECK(output.starts_with("HTTP/1.1 ") || output.starts_with("HTTP/1.0 "));
    FUZZ_CHECK(output.size() >= 12 && known_status(output.substr(9, 3)));
  }
  // A 101 is the last thing written on a connection: its head ends the output.
  if (served.handed_over) {
    const auto upgrade = output.rfind("HTTP/1.1 101 ");
    FUZZ_CHECK(upgrade != std::string_view::npos);
    FUZZ_CHECK(output.find("\r\n\r\n", upgrade) + 4 == output.size());
  }
  // No session, and no admission slot, is left behind.
  FUZZ_CHECK(metrics::subscribers_connected().get() == connected_before);
  FUZZ_CHECK(state()->subscribers.load() == 0);
}

}  // namespace tarnwheel::fuzz
