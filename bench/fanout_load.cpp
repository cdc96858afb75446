// fanout_load.cpp -- subscriber fan-out throughput through real loopback sockets: the
// daemon's own subscriber listener and sessions, K raw WebSocket readers, M corpus events.
//
// usage: fanout_load [subscribers=8] [events=100000] [compress=0] [server_threads=1]
//
// The hub retains every event of the run (capacity >= events), so nothing is lost to lag
// and the figure is the sessions' delivery rate: K*M messages from the first publish to
// the last message read, in messages/s and MB/s of payload.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "corpus.hpp"
#include "hub.hpp"
#include "metrics.hpp"
#include "tarnwheel/event.hpp"
#include "ws_server/server.hpp"

using namespace tarnwheel;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One reader's totals: frames counted, payload bytes summed from their headers, and the moment its
// last expected frame was parsed, which main uses as the end of the run.
struct ReaderResult {
  std::uint64_t messages = 0;
  std::uint64_t payload_bytes = 0;
  Clock::time_point done;
};

// Subscribes over a raw socket and counts server frames until `expected` messages came.
ReaderResult read_stream(unsigned short port, bool compress, std::uint64_t expected, std::atomic<int>& ready) {
  // Each reader has its own io_context and uses only blocking calls, so it runs entirely on the
  // std::async thread that called it.
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string req = std::string("GET /subscribe") + (compress ? "?compress=true" : "") +
                    " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  asio::write(sock, asio::buffer(req));
  std::string head;
  char c;
  // The head is read one byte at a time so that nothing past the blank line is consumed; any frame
  // bytes the server sends right after the 101 stay in the socket for the frame loop below.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    asio::read(sock, asio::buffer(&c, 1));
    head += c;
  }
  if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
    std::fprintf(stderr, "refused: %s\n", head.c_str());
    std::exit(1);
  }
  // Counted only after the upgrade succeeded; main waits for this count to reach the number of
  // subscribers.
  ++ready;

  ReaderResult r;
  std::vector<unsigned char> buf(1 << 18);
  std::size_t have = 0;
  while (r.messages < expected) {
    have += sock.read_some(asio::buffer(buf.data() + have, buf.size() - have));
    std::size_t at = 0;
    // Server frames are unmasked, so the header is 2, 4 or 10 bytes. For example, a second byte of
    // 126 followed by 0x01 0x2C gives a 300-byte payload and a 304-byte frame. Opcode and FIN are
    // not inspected: every complete frame counts as one message.
    for (;;) {  // whole frames in buf[at, have)
      if (have - at < 2) break;
      std::uint64_t len = buf[at + 1] & 0x7F;
      std::size_t hlen = 2;
      if (len == 126) {
        if (have - at < 4) break;
        len = (std::uint64_t{buf[at + 2]} << 8) | buf[at + 3];
        hlen = 4;
      } else if (len == 127) {
        if (have - at < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | buf[at + 2 + i];
        hlen = 10;
      }
      if (have - at < hlen + len) {
        // A frame larger than the buffer could never fit, so the buffer grows to hold it and the
        // next read_some has room for the rest.
        if (hlen + len > buf.size()) buf.resize(hlen + len);
        break;
      }
      ++r.messages;
      r.payload_bytes += len;
      at += hlen + len;
    }
    // The partial frame that remains is moved to the front, so the next read appends after it.
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
  r.done = Clock::now();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int subscribers = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::uint64_t events = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const bool compress = argc > 3 && std::atoi(argv[3]) != 0;
  const int server_threads = argc > 4 ? std::atoi(argv[4]) : 1;

  // Decoded corpus events, stamped with their index.
  corpus::Generator gen(42);
  std::vector<Event> pool;
  // Up to 4096 distinct decoded events; payloads that fail to decode are skipped, so the pool can
  // be smaller than that.
  for (int i = 0; i < 4096; ++i) {
    auto ev = decode_event(gen.next(1700000000000000 + i));
    if (!ev) continue;
    pool.push_back(std::move(ev).value());
  }

  // A capacity above the event count lets the ring hold the whole run. The receiver that comes
  // with the hub is released, so the sessions' own subscriptions are the only readers.
  auto ends = create_hub(events + 1);
  HubSender sender = ends.sender;
  ends.receiver = HubReceiver();
  auto state = std::make_shared<const WsServerState>(sender, 1u << 20);

  asio::io_context ioc(server_threads);
  auto guard = asio::make_work_guard(ioc);
  // The server binds port 0 and reports the chosen port through this promise; main blocks on it
  // before starting any reader.
  std::promise<unsigned short> bound;
  asio::co_spawn(ioc, run_ws_server("127.0.0.1:0", state, [&](const tcp::endpoint& ep) { bound.set_value(ep.port()); }),
                 asio::detached);
  std::vector<std::thread> runners;
  for (int i = 0; i < server_threads; ++i) runners.emplace_back([&] { ioc.run(); });
  const unsigned short port = bound.get_future().get();

  std::atomic<int> ready{0};
  std::vector<std::future<ReaderResult>> readers;
  for (int i = 0; i < subscribers; ++i)
    readers.push_back(std::async(std::launch::async, [&] { return read_stream(port, compress, events, ready); }));
  // Waits until every reader has its 101 and the daemon's gauge also counts them all.
  while (ready.load() < subscribers || metrics::subscribers_connected().get() < subscribers)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // sessions subscribe right after counting in

  // Copies are made before the clock starts: the run measures delivery, not copying.
  std::vector<Event> outgoing;
  outgoing.reserve(events);
  for (std::uint64_t i = 0; i < events; ++i) {
    // Events are reused round-robin from the pool; time_us is overwritten with the index, so each
    // message is distinct.
    outgoing.push_back(pool[i % pool.size()]);
    outgoing.back().time_us = static_cast<std::int64_t>(i);
  }
  const auto start = Clock::now();
  // The send results are ignored; this loop times publishing alone.
  for (auto& e : outgoing) (void)sender.send(std::move(e));
  const auto published = Clock::now();

  std::uint64_t messages = 0, bytes = 0;
  Clock::time_point last = start;
  // Each get() blocks until that reader has seen `events` frames. The run ends at the latest
  // finish among all readers.
  for (auto& f : readers) {
    auto r = f.get();
    messages += r.messages;
    bytes += r.payload_bytes;
    last = std::max(last, r.done);
  }
  const double secs = std::chrono::duration<double>(last - start).count();
  std::printf("subscribers=%d events=%llu compress=%d server_threads=%d\n", subscribers,
              static_cast<unsigned long long>(events), compress ? 1 : 0, server_threads);
  std::printf("publish: %.0f events/s\n", events / std::chrono::duration<double>(published - start).count());
  std::printf("delivered: %llu messages in %.3f s = %.0f messages/s, %.1f MB/s payload, %.0f B/message\n",
              static_cast<unsigned long long>(messages), secs, messages / secs, bytes / secs / 1e6,
              static_cast<double>(bytes) / static_cast<double>(messages));
  std::printf("lagged: %llu\n", static_cast<unsigned long long>(metrics::subscriber_events_lagged_total().get()));

  // The work guard is released and the context stopped before joining, so that every run() call
  // returns.
  guard.reset();
  ioc.stop();
  for (auto& t : runners) t.join();
  return 0;
}
