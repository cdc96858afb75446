// ws_test_support.hpp -- a running subscriber listener on a loopback port with a hub the
// test publishes into, a WebSocket client, and event builders.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "hub.hpp"
#include "metrics.hpp"
#include "net_test_support.hpp"
#include "ws_server/server.hpp"

namespace tarnwheel::testing {

namespace websocket = boost::beast::websocket;

// Polls `pred` every 5 ms until it holds or `timeout` passes; returns whether it held.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until the connected-subscribers gauge reads `value`.
inline void expect_connected(std::int64_t value) {
  EXPECT_TRUE(wait_until([&] { return metrics::subscribers_connected().get() == value; }))
      << "gauge " << metrics::subscribers_connected().get() << ", wanted " << value;
}

// run_ws_server on port 0 with its own hub; `publish` sends into that hub.
class WsServer {
 public:
  explicit WsServer(std::uint64_t max_subscribers = 100, std::size_t hub_capacity = 1024,
                    std::chrono::steady_clock::duration send_timeout = SEND_STALL_TIMEOUT,
                    ChannelOptions channel = {}, ReplaySource replay = {}, WsFeatures features = {}) {
    auto ends = create_hub(hub_capacity);
    sender_.emplace(ends.sender);
    state_ = std::make_shared<const WsServerState>(ends.sender, max_subscribers, send_timeout, translator_,
                                                   std::move(replay), channel, features);
    auto bound = std::make_shared<std::promise<unsigned short>>();
    auto port = bound->get_future();
    done_ = spawn(rt_, run_ws_server("127.0.0.1:0", state_, [bound](const tcp::endpoint& ep) { bound->set_value(ep.port()); }));
    if (port.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("no listener");
    port_ = port.get();
  }
  unsigned short port() const { return port_; }
  void publish(Event e) { (void)sender_->send(std::move(e)); }
  const WsServerState& state() const { return *state_; }
  Runtime& runtime() { return rt_; }
  // What /health reports; the test plays the translator client.
  TranslatorLink& translator() { return *translator_; }

 private:
  std::shared_ptr<TranslatorLink> translator_ = std::make_shared<TranslatorLink>();
  std::optional<HubSender> sender_;
  std::shared_ptr<const WsServerState> state_;
  std::future<Result<void>> done_;
  unsigned short port_ = 0;
  Runtime rt_;  // destroyed first: sessions end before the hub handles go
};

// A blocking WebSocket client; every read gives up after 20 s (asio's blocking reads
// ignore SO_RCVTIMEO, so a read runs asynchronously on the client's own io_context).
class WsClient {
 public:
  WsClient(unsigned short port, const std::string& target) : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{20, 0};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake("127.0.0.1", target);
  }
  struct Message {
    bool text;
    std::string body;
  };
  std::optional<Message> read() {
    boost::beast::flat_buffer buf;
    std::optional<boost::system::error_code> ec;
    ws_.async_read(buf, [&](boost::system::error_code e, std::size_t) { ec = e; });
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(20));
    if (!ec) {
      ws_.next_layer().cancel();
      ioc_.restart();
      ioc_.run();
    }
    if (!ec || *ec) return std::nullopt;
    return Message{ws_.got_text(), boost::beast::buffers_to_string(buf.data())};
  }
  websocket::stream<tcp::socket>& stream() { return ws_; }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

// The request line and headers of a valid WebSocket handshake.
inline std::string upgrade_request(const std::string& target, const std::string& version = "1.1") {
  return simple_request("GET", target,
                        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
                        version);
}

inline Event commit_event(std::string did, std::int64_t time_us, std::string collection,
                          std::optional<std::string> cid = "bafyxyz") {
  Event e;
  e.did = std::move(did);
  e.time_us = time_us;
  e.kind = EventKind::commit;
  e.commit = Commit{"3aaa", CommitOperation::create, std::move(collection), "3bbb", std::move(cid), std::nullopt};
  return e;
}

inline Event identity_event(std::string did, std::int64_t time_us, std::string payload_did) {
  Event e;
  e.did = std::move(did);
  e.time_us = time_us;
  e.kind = EventKind::identity;
  e.identity = Identity{7, std::move(payload_did), "2024-01-01T00:00:00Z", "h.test"};
  return e;
}

inline Event account_event(std::string did, std::int64_t time_us) {
  Event e;
  e.did = did;
  e.time_us = time_us;
  e.kind = EventKind::account;
  e.account = Account{8, std::move(did), "2024-01-01T00:00:00Z", true, std::nullopt};
  return e;
}

// Publishes copies of `probe` every 2 ms from a thread of its own until stopped. Tests use
// it to learn that a new session has subscribed: its client receives a probe.
class Prober {
 public:
  Prober(WsServer& server, Event probe)
      : thread_([this, &server, probe] {
          while (!stop_) {
            server.publish(probe);
            ++count_;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~Prober() { stop(); }
  // Stops publishing; returns how many probes were published.
  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return count_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

inline std::uint64_t counter_value(metrics::CounterVec& vec, const char* label) { return vec.with(label).get(); }

// Waits until `client`'s session is subscribed and has nothing in flight: probes
// (time_us -1) go out until one arrives, then a barrier (time_us -2) is sent and read,
// so the next message the client reads is the next event published. The probes and the
// barrier pass the client's filter when `did` and `collection` do.
inline void await_subscribed(WsServer& server, WsClient& client, const std::string& did = "did:a",
                             const std::string& collection = "a.b.post") {
  {
    Prober prober(server, commit_event(did, -1, collection));
    if (!client.read()) throw std::runtime_error("no probe arrived");
  }
  server.publish(commit_event(did, -2, collection));
  for (;;) {
    auto m = client.read();
    if (!m) throw std::runtime_error("no barrier arrived");
    if (m->body.find("\"time_us\":-2,") != std::string::npos) return;
  }
}

}  // namespace tarnwheel::testing
