// dictionary_fetch.hpp -- the dictionary tarnwheel-tail decompresses with: a file given
// with --dictionary, the daemon's own (GET /dictionary before each connection), or the one
// built into the program.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "run.hpp"

namespace tarnwheel::tail {

// Reads the dictionary file `path` whole into `dictionary`. "" on success, else what to
// say before exiting with status 2: the file cannot be read, is empty, is not a
// zstd-format dictionary (raw content would never match the daemon's frames) or zstd
// cannot load it.
std::string read_dictionary_file(const std::string& path, Dictionary& dictionary);

// Asks the daemon on `stream` (a beast::tcp_stream, or a beast::ssl_stream of one) for
// its dictionary (GET /dictionary, with the entity tag of the one held from it before, so
// an unchanged one costs a 304). A dictionary it serves replaces the one held; a daemon
// that serves none (404, or a front that refuses the path) leaves the built-in one.
// Outcome::fetched when settled, refused when there is nothing to fall back on; a
// connection that fails is unreachable, as for the subscription itself.
template <class Stream>
boost::asio::awaitable<Outcome> fetch_dictionary(Stream& stream, const Run& run);

}  // namespace tarnwheel::tail
