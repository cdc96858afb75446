// dictionary_fetch.cpp -- the dictionary from a file, from the daemon or built in.
#include "dictionary_fetch.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "dictionary.hpp"
#include "stopping.hpp"

namespace tarnwheel::tail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
// Awaited with this, an operation yields its error code and result as a tuple instead of throwing,
// so failures below are reported as messages and Outcomes rather than exceptions.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The daemon's dictionary address for `url`: its /subscribe path with /dictionary in its
// place (a front that maps the daemon under a prefix maps both), else /dictionary.
std::string dictionary_path(const ServerUrl& url) {
  constexpr std::string_view subscribe = "/subscribe";
  // For example "/feed/subscribe" becomes "/feed/dictionary", while "/subscribe" and any path not
  // ending in "/subscribe" give "/dictionary".
  if (url.path.ends_with(subscribe)) return url.path.substr(0, url.path.size() - subscribe.size()) + "/dictionary";
  return "/dictionary";
}

// Falls back to the dictionary built into the program, saying why once (unless --quiet);
// refused when this build has none.
Outcome use_built_in(const Options& o, Dictionary& dictionary, const std::string& why) {
  // Already on the built-in one, later fallbacks return quietly; this is how the reason is said
  // only once across reconnections.
  if (dictionary.from == Dictionary::From::built_in) return Outcome::fetched;
  const auto built_in = zstd_dictionary();
  if (!built_in) {
    say("--compress needs a dictionary: " + why + ", and this build has none built in (give --dictionary FILE)");
    return Outcome::refused;
  }
  // The ID is taken from the built-in bytes, but `from` is built_in, so fetch_dictionary sends no
  // If-None-Match for it.
  dictionary = Dictionary{Dictionary::From::built_in, {}, dictionary_id(*built_in)};
  if (!o.quiet) say(why + "; using the one built into tarnwheel-tail (" + std::to_string(dictionary.id) + ")");
  return Outcome::fetched;
}

}  // namespace

std::string read_dictionary_file(const std::string& path, Dictionary& dictionary) {
  // Read once, whole.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "cannot read " + path + ": " + std::strerror(errno);
  // One byte over the limit: a file that fills the whole buffer is known to be too large, and
  // served_dictionary_problem reports it so. For example, with a limit of L, a file of L+5 bytes
  // reads as L+1.
  std::string bytes(MAX_DICTIONARY_BYTES + 1, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  // zstd takes any bytes as a raw-content dictionary, which frames never name: only a
  // zstd-format one (with its ID) can be the daemon's.
  std::string problem;
  if (failed) {
    // fread and ferror give no errno to report, so a read error is described as a generic I/O
    // error.
    problem = std::strerror(EIO);
  } else if (bytes.empty()) {
    problem = "it is empty";
  } else if (problem = served_dictionary_problem(bytes, {}); problem.empty() && !Decompressor(bytes).ready()) {
    problem = "zstd cannot load it";
  }
  if (!problem.empty()) return "cannot use " + path + " as a zstd dictionary: " + problem;
  const std::uint32_t id = dictionary_id(bytes);
  dictionary = Dictionary{Dictionary::From::file, std::move(bytes), id};
  return {};
}

template <class Stream>
asio::awaitable<Outcome> fetch_dictionary(Stream& stream, const Run& run) {
  const Options& o = run.options;
  const ServerUrl& url = run.url;
  Dictionary& dictionary = run.dictionary;
  namespace http = beast::http;
  const std::string path = dictionary_path(url);
  const std::string where = std::string(url.tls ? "https://" : "http://") + url.host_header + path;
  http::request<http::empty_body> req(http::verb::get, path, 11);
  req.set(http::field::host, url.host_header);
  req.set(http::field::user_agent, "tarnwheel-tail");
  req.set(http::field::connection, "close");
  // Only a dictionary fetched from the daemon has an entity tag: its ID in double quotes. A file
  // or built-in one always gets the full body.
  if (dictionary.from == Dictionary::From::daemon)
    req.set(http::field::if_none_match, "\"" + std::to_string(dictionary.id) + "\"");
  // One 30 s deadline covers both the write and the read. Its expiry fails whichever is pending,
  // which is reported as unreachable.
  beast::get_lowest_layer(stream).expires_after(30s);
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A larger body fails the read itself, so it ends as unreachable rather than falling back to the
  // built-in dictionary.
  parser.body_limit(MAX_DICTIONARY_BYTES);
  boost::system::error_code rec;
  if (!wec) std::tie(rec, std::ignore) = co_await http::async_read(stream, buffer, parser, use_tuple);
  // Checked before any error is reported, so operations aborted by Ctrl-C end quietly as closed.
  if (co_await stopping()) co_return Outcome::closed;
  if (wec || rec) {
    say("cannot fetch the dictionary from " + where + ": " + (wec ? wec : rec).message());
    co_return Outcome::unreachable;
  }
  const http::response<http::string_body>& res = parser.get();
  // A 304 counts only when a daemon dictionary is held. Otherwise it is not 200 and falls back to
  // the built-in one.
  if (res.result() == http::status::not_modified && dictionary.from == Dictionary::From::daemon)
    co_return Outcome::fetched;
  if (res.result() != http::status::ok) {
    co_return use_built_in(o, dictionary,
                           "the daemon does not serve its dictionary (" + std::to_string(res.result_int()) + " " +
                               std::string(res.reason()) + " from " + where + ")");
  }
  // An absent header reads as empty, and then the ID is not compared.
  const auto announced = res["Tarnwheel-Dictionary-Id"];
  if (const std::string problem = served_dictionary_problem(
          res.body(), std::string_view(announced.data(), announced.size()));
      !problem.empty())
    co_return use_built_in(o, dictionary, "the dictionary from " + where + " is unusable (" + problem + ")");
  const std::uint32_t id = dictionary_id(res.body());
  // Announced only when it is new or its ID changed, so a reconnection that gets the same
  // dictionary says nothing.
  if (!o.quiet && (dictionary.from != Dictionary::From::daemon || dictionary.id != id))
    say("dictionary " + std::to_string(id) + " (" + std::to_string(res.body().size()) + " bytes) from " + where);
  dictionary = Dictionary{Dictionary::From::daemon, res.body(), id};
  co_return Outcome::fetched;
}

// The template is defined in this file, so both stream types it is used with are instantiated
// here.
template asio::awaitable<Outcome> fetch_dictionary(beast::tcp_stream&, const Run&);
template asio::awaitable<Outcome> fetch_dictionary(beast::ssl_stream<beast::tcp_stream>&, const Run&);

}  // namespace tarnwheel::tail
