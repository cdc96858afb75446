// connection.hpp -- tarnwheel-tail's connections to the daemon: TCP, TLS for wss://, the
// WebSocket upgrade, then the events printed and the filter messages sent, one
// connection after the other while --reconnect asks for it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "run.hpp"

namespace tarnwheel::tail {

// The TLS client settings for wss://: TLS 1.2 at least, and, unless `insecure`, the
// daemon's certificate checked against the system's store (OpenSSL's default paths, which
// SSL_CERT_FILE and SSL_CERT_DIR override). Throws what OpenSSL reports.
std::unique_ptr<boost::asio::ssl::context> tls_context(bool insecure);

// Connections one after the other while --reconnect asks for it (backing off from 0.5 s,
// doubling to 10 s, back to 0.5 s after one that was admitted); with --compress the
// dictionary is settled before each. Returns the exit status: 0 when --count was reached
// or standard output went away, 1 when the daemon refused, could not be reached or closed
// and no reconnection follows. Ctrl-C ends it at once, without a word.
boost::asio::awaitable<int> run_connections(const Run& run);

}  // namespace tarnwheel::tail
