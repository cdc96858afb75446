// filter_feed.cpp -- the filter messages, and standard input read line by line (--filters).
#include "filter_feed.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwheel/text.hpp"

namespace tarnwheel::tail {
namespace {

namespace asio = boost::asio;
// Awaited operations yield their error code as part of a tuple instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::string filter_message(const Wanted& wanted) {
  auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) {
      // A comma goes before every item but the first, since only "[" is there before it. For
      // example {"a","b"} gives ["a","b"], and no items give [].
      if (out.size() > 1) out += ',';
      out += '"';
      append_json_escaped(out, item);
      out += '"';
    }
    return out + "]";
  };
  return "{\"wantedCollections\":" + list(wanted.collections) + ",\"wantedDids\":" + list(wanted.dids) + "}";
}

asio::awaitable<int> read_filters(FilterFeed& feed) {
  auto ex = co_await asio::this_coro::executor;
  auto take = [&](std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return;
    feed.current = std::move(line);
    feed.replaced = true;
    ++feed.version;
    // Cancelling the timer wakes a connection's writer that is waiting, so the new version is sent
    // at once.
    if (feed.wake) feed.wake->cancel();
  };
  asio::posix::stream_descriptor in(ex);
  boost::system::error_code ec;
  // A duplicate is handed over so that closing the stream_descriptor closes the copy, not standard
  // input itself.
  const int fd = ::dup(STDIN_FILENO);
  if (fd >= 0) in.assign(fd, ec);
  // Assigning fails for descriptors the reactor cannot wait on, and then the input is read with
  // blocking reads.
  if (fd < 0 || ec) {
    if (fd >= 0 && ec) ::close(fd);
    char chunk[4096];
    std::string all;
    for (ssize_t n; (n = ::read(STDIN_FILENO, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t start = 0; start < all.size();) {
      // When the last line has no newline, find gives npos, and min turns it into the end of the
      // input.
      const std::size_t end = std::min(all.find('\n', start), all.size());
      take(all.substr(start, end - start));
      start = end + 1;
    }
  } else {
    std::string buffer;
    for (;;) {
      // A line is at most a filter message's size (the daemon takes 128 KiB).
      auto [rec, n] = co_await asio::async_read_until(in, asio::dynamic_buffer(buffer, 128 * 1024), '\n', use_tuple);
      if (rec) break;
      // n counts the '\n', so n - 1 drops it. The erase keeps any bytes read past the line.
      take(buffer.substr(0, n - 1));
      buffer.erase(0, n);
    }
    // An unterminated final line is still taken.
    if (!buffer.empty()) take(std::move(buffer));
  }
  // Waiting forever keeps the end of input from ending main's `||` race.
  asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
  co_return 0;
}

}  // namespace tarnwheel::tail
