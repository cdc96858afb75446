// clients_test.cpp -- the documented subscriber examples (Python, Node.js, C++) run as a
// reader of docs/subscribing.md would run them, against a live daemon fed by tarnwheel-feed,
// from a folder outside the repository. Each must print decoded JSON events, and the daemon
// must have sent them compressed.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "live_daemon.hpp"
#include "tarnwheel/event.hpp"

namespace {

using namespace tarnwheel;
using namespace tarnwheel::live;

const std::string kClients = TARNWHEEL_SOURCE_DIR "/examples/clients";
const std::string kCppExample = TARNWHEEL_BINARY_DIR "/examples/tarnwheel-example-subscribe";

// The value of the compressed-messages counter on the daemon's /metrics, or -1.
double compressed_sent(unsigned short port) {
  const std::string text = http_get(port, "/metrics");
  const std::string key = "\ntarnwheel_server_events_sent_total{compressed=\"true\"} ";
  const std::size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size());
}

class Clients : public SharedDaemonSuite {
 protected:
  // Runs one example that should print 5 events and checks what it printed.
  void expect_five_events(std::vector<std::string> argv) {
    const double before = compressed_sent(daemon_->port());
    Finished r = run(std::move(argv), scratch_.path, 30000ms, scratch_.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.overran) << "the example did not stop by itself after 5 events";
    const auto got = lines(r.out);
    EXPECT_EQ(got.size(), 5u) << r.out << r.err;
    for (const auto& line : got) {
      auto event = decode_event(line);
      EXPECT_TRUE(event.ok()) << line;
    }
    // The daemon counts a message once its write call has returned, which can be a moment
    // after the example has read it and exited.
    double sent = compressed_sent(daemon_->port());
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         sent - before < 5 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
      sent = compressed_sent(daemon_->port());
    }
    EXPECT_GE(sent - before, 5) << "the example did not ask for compression";
  }

  TempDir scratch_;
};

// Debian's packages install for the system interpreter, which another python3 on PATH may
// shadow; "" when neither has them.
std::string python_with_packages() {
  for (std::string candidate : {"/usr/bin/python3", "python3"})
    if (std::system((candidate + " -c 'import websockets, zstandard' >/dev/null 2>&1").c_str()) == 0) return candidate;
  return "";
}

bool node_example_ready() {
  const std::string modules = kClients + "/node/node_modules";
  return std::system("node --version >/dev/null 2>&1") == 0 && std::filesystem::exists(modules + "/ws") &&
         std::filesystem::exists(modules + "/@toondepauw/node-zstd");
}

// Given no dictionary, each example fetches the one the daemon serves.
TEST_F(Clients, Python) {
  const std::string python = python_with_packages();
  if (python.empty()) GTEST_SKIP() << "python3 with websockets and zstandard is not installed";
  const std::string url = daemon_->url() + "/subscribe?compress=true";
  expect_five_events({python, kClients + "/python/subscribe.py", url, "--count", "5"});
}

TEST_F(Clients, Node) {
  if (!node_example_ready())
    GTEST_SKIP() << "node or the Node example's packages are not installed (examples/clients/node/install)";
  const std::string url = daemon_->url() + "/subscribe?compress=true";
  expect_five_events({"node", kClients + "/node/subscribe.js", url, "--count", "5"});
}

TEST_F(Clients, Cpp) {
  expect_five_events({kCppExample, "127.0.0.1", std::to_string(daemon_->port()), "-", "5"});
  expect_five_events({kCppExample, "127.0.0.1", std::to_string(daemon_->port()), kDictionary, "5"});
}

// A dictionary that is not there is one line on standard error and status 1, not a trace.
TEST_F(Clients, MissingDictionaryIsOneLine) {
  const std::string absent = scratch_.path + "/absent.dict";
  const std::string url = daemon_->url() + "/subscribe?compress=true";
  std::vector<std::vector<std::string>> runs = {{kCppExample, "127.0.0.1", std::to_string(daemon_->port()), absent, "5"}};
  if (const std::string python = python_with_packages(); !python.empty())
    runs.push_back({python, kClients + "/python/subscribe.py", url, "--dictionary", absent, "--count", "5"});
  if (node_example_ready()) runs.push_back({"node", kClients + "/node/subscribe.js", url, "--dictionary", absent});
  for (auto& argv : runs) {
    SCOPED_TRACE(argv[0] + " " + argv[1]);
    Finished r = run(argv, scratch_.path, 30000ms, scratch_.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(r.err.starts_with("cannot load the dictionary " + absent) ||
                r.err.starts_with("cannot read the dictionary " + absent))
        << r.err;
  }
}

// A daemon that does not serve its dictionary (the default) is one line on standard
// error and status 1, naming the address asked and how to give a file instead.
TEST(ClientsWithoutServedDictionary, SayWhereTheyAskedInOneLine) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  TempDir scratch;
  const std::string port = std::to_string(daemon.port());
  const std::string url = daemon.url() + "/subscribe?compress=true";
  std::vector<std::vector<std::string>> runs = {{kCppExample, "127.0.0.1", port, "-", "5"}};
  if (const std::string python = python_with_packages(); !python.empty())
    runs.push_back({python, kClients + "/python/subscribe.py", url, "--count", "5"});
  if (node_example_ready()) runs.push_back({"node", kClients + "/node/subscribe.js", url, "--count", "5"});
  for (auto& argv : runs) {
    SCOPED_TRACE(argv[0] + " " + argv[1]);
    Finished r = run(argv, scratch.path, 30000ms, scratch.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(r.err.starts_with("cannot fetch the dictionary from http://127.0.0.1:" + port +
                                  "/dictionary: 404 Not Found (give "))
        << r.err;
  }
}

}  // namespace

namespace {

// docs/subscribing.md shows each example whole; the copy there must be the file that the
// tests above run, or the page would teach code nobody checks.
TEST(ClientsDoc, ShowsEachExampleAsItIs) {
  const std::string doc = read_file(TARNWHEEL_SOURCE_DIR "/docs/subscribing.md");
  ASSERT_FALSE(doc.empty());
  for (const auto& [fence, file] : {std::pair{"```python\n", "/python/subscribe.py"},
                                    std::pair{"```js\n", "/node/subscribe.js"},
                                    std::pair{"```cpp\n", "/cpp/subscribe.cpp"}}) {
    SCOPED_TRACE(file);
    const std::size_t start = doc.find(fence);
    ASSERT_NE(start, std::string::npos);
    const std::size_t body = start + std::strlen(fence);
    const std::size_t end = doc.find("```\n", body);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(doc.substr(body, end - body), read_file(kClients + file));
  }
}

}  // namespace
