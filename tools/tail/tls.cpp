// tls.cpp -- Asio's OpenSSL layer, compiled once for tarnwheel-tail's wss:// (the daemon
// itself speaks no TLS and does not link it).
#include <boost/asio/ssl/impl/src.hpp>
