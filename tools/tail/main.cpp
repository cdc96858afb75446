// main.cpp -- tarnwheel-tail: subscribes to a tarnwheel-server and prints its events, one
// JSON line each (or a short line for people), with a rate summary on standard error.
// wss:// goes through OpenSSL (Boost.Asio's ssl), certificates checked against the
// system's store unless --insecure. Compressed messages are decompressed with the
// daemon's own dictionary, fetched from it (GET /dictionary) before each connection,
// unless a file is given.
//
// This file only wires: the command line (cli), the resume file (resume_file), the
// dictionary (dictionary_fetch), the connections (connection), standard input's filters
// (filter_feed) and the clock (ticker), run on one thread until one of them ends.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli.hpp"
#include "connection.hpp"
#include "dictionary_fetch.hpp"
#include "filter_feed.hpp"
#include "resume_file.hpp"
#include "run.hpp"
#include "ticker.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Ctrl-C (or SIGTERM) ends the program with status 0.
asio::awaitable<int> interrupted(asio::signal_set& signals) {
  co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwheel::tail;
  Request request = Request::run;
  std::optional<Options> options = parse_args(argc, argv, request);
  if (request != Request::run) {
    const std::string_view text = request == Request::help ? help_text() : version_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (!options) return 2;
  auto url = parse_server_url(options->url);
  if (!url) {
    usage_error(url.error().message);
    return 2;
  }
  Dictionary dictionary;
  if (!options->dictionary_file.empty()) {
    if (const std::string problem = read_dictionary_file(options->dictionary_file, dictionary); !problem.empty()) {
      say(problem);
      return 2;
    }
  }
  Follow follow;
  follow.active = options->cursor.has_value() || !options->resume_file.empty();
  if (options->cursor) follow.point = ResumePoint::starting_at(*options->cursor);
  if (!options->resume_file.empty()) {
    if (const std::string problem = resume_file_problem(options->resume_file); !problem.empty()) {
      say("cannot write " + options->resume_file + ": " + problem);
      return 2;
    }
    if (const std::string problem = read_resume_file(options->resume_file, follow); !problem.empty()) {
      say(problem);
      return 2;
    }
  }
  std::unique_ptr<asio::ssl::context> tls;
  if (url->tls) {
    try {
      tls = tls_context(options->insecure);
    } catch (const std::exception& e) {
      say(std::string("cannot set up TLS: ") + e.what());
      return 1;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);  // a closed standard output shows up as a failed write
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

  asio::io_context ioc(1);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  Stats stats;
  FilterFeed feed;
  feed.current = filter_message(options->wanted);
  const Run run{*options, *url, tls.get(), stats, follow, dictionary, feed};
  int status = 1;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<int> {
        if (!options->filters) {
          auto which = co_await (run_connections(run) || ticker(run) || interrupted(signals));
          co_return std::visit([](int s) { return s; }, which);
        }
        auto which = co_await (run_connections(run) || ticker(run) || interrupted(signals) || read_filters(feed));
        co_return std::visit([](int s) { return s; }, which);
      },
      [&](std::exception_ptr e, int s) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            say(std::string("internal error: ") + ex.what());
          }
          status = 1;
          return;
        }
        status = s;
      });
  ioc.run();
  // A reader that went away (status 0 via output_closed) makes this flush fail; say
  // nothing then, as other filters do.
  if (std::fflush(stdout) == 0 && !options->resume_file.empty() && !follow.unsaved &&
      !save_resume_point(options->resume_file, follow)) {
    say("cannot write " + options->resume_file + ": " + std::strerror(errno));
    return 1;
  }
  return status;
}
