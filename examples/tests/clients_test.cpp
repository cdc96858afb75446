// clients_test.cpp -- the documented subscriber examples (Python, Node.js, C++) run as a
// reader of docs/subscribing.md would run them, against a live daemon fed by tarnwheel-feed,
// from a folder outside the repository. Each must print decoded JSON events, and the daemon
// must have sent them compressed. The snippets of the page's "Talking back" section are
// taken from the page and run against a daemon that reads subscriber messages.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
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

namespace {

// A fenced code block of a page: its info string (`py`, `json`, ...) and its text, with
// the fence's indentation taken off every line.
struct DocBlock {
  std::string info;
  std::string text;
};

// The fenced blocks between the heading line `heading` and the next heading of its level.
std::vector<DocBlock> doc_blocks(const std::string& page, const std::string& heading) {
  std::istringstream in(page);
  std::vector<DocBlock> blocks;
  bool inside = false;
  std::optional<DocBlock> open;
  std::size_t indent = 0;
  for (std::string line; std::getline(in, line);) {
    if (!open && line.starts_with("## ")) {
      inside = line == heading;
      continue;
    }
    if (!inside) continue;
    const std::size_t first = line.find_first_not_of(' ');
    const bool fence = first != std::string::npos && line.compare(first, 3, "```") == 0;
    if (!open) {
      if (fence) {
        open = DocBlock{line.substr(first + 3), ""};
        indent = first;
      }
    } else if (fence) {
      blocks.push_back(std::move(*open));
      open.reset();
    } else {
      open->text += line.substr(std::min(indent, line.size())) + "\n";
    }
  }
  return blocks;
}

// `text` with every occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The collection named last on each line a snippet printed ("did collection").
std::vector<std::string> printed_collections(const std::string& out) {
  std::vector<std::string> collections;
  for (const auto& line : lines(out)) collections.push_back(line.substr(line.rfind(' ') + 1));
  return collections;
}

// Runs `argv` with standard input from the file `input` and `extra_env` added to the
// environment, to its end (at most `limit`).
Finished run_with(std::vector<std::string> argv, const std::string& scratch, const std::string& input,
                  const std::vector<std::string>& extra_env, std::chrono::milliseconds limit) {
  static int serial = 0;
  const std::string base = scratch + "/snippet" + std::to_string(++serial);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const int in_fd = input.empty() ? -1 : ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  tarnwheel::testing::Child child(
      tarnwheel::testing::Launch{std::move(argv), base + ".out", base + ".err", scratch, env, "", -1, in_fd});
  Finished r = tarnwheel::testing::finish(child, limit);
  if (in_fd >= 0) ::close(in_fd);
  return r;
}

// The "Talking back" section's snippets, as the page shows them, against a daemon with
// subscriber_messages on and fed by the stand-in: only the daemon's address is changed.
// Every block of the section must have a runner here, so a new snippet cannot go unrun.
class ClientsTalkingBack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = std::make_unique<Daemon>(100, 200, false, false, true); }
  static void TearDownTestSuite() { daemon_.reset(); }
  void SetUp() override { ASSERT_TRUE(daemon_->ready()) << daemon_->log(); }

  // The section's blocks of one kind, with the page's address replaced by the daemon's.
  static std::vector<std::string> snippets(const std::string& info) {
    std::vector<std::string> out;
    for (auto& block : doc_blocks(read_file(TARNWHEEL_SOURCE_DIR "/docs/subscribing.md"), kSection))
      if (block.info == info) out.push_back(replaced(block.text, "ws://127.0.0.1:9001", daemon_->url()));
    return out;
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = scratch_.path + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  static constexpr const char* kSection = "## Talking back (when the daemon allows it)";
  static inline std::unique_ptr<Daemon> daemon_;
  TempDir scratch_;
};

// The tarnwheel-tail commands of the guide's first section, as written, against a daemon
// fed by the stand-in: `build/` is the tree under test and the daemon's address replaces
// the default one. Each must end well (a command without --count is stopped with SIGINT,
// as Ctrl-C would, after 5 s: sent to the program alone, as timeout's default of also
// signalling its process group can hit it twice) and print events.
TEST(ClientsDoc, FirstMinuteTailCommandsRunAsWritten) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  TempDir scratch;
  int commands = 0;
  for (const auto& block : doc_blocks(read_file(TARNWHEEL_SOURCE_DIR "/docs/subscribing.md"), "## In one minute")) {
    if (block.info != "sh") continue;  // the live page's address: the browser tests open it
    for (const auto& line : lines(block.text)) {
      if (line.starts_with("scripts/demo")) continue;  // the README's test runs the demo
      ASSERT_TRUE(line.starts_with("build/tools/tarnwheel-tail ")) << "no runner for: " << line;
      if (line.find("| jq ") != std::string::npos && std::system("command -v jq >/dev/null 2>&1") != 0) {
        std::printf("note: jq is not installed, not run: %s\n", line.c_str());
        continue;
      }
      std::string command = TARNWHEEL_BINARY_DIR "/" + line.substr(std::strlen("build/"));
      if (command.find("ws://127.0.0.1:9001") != std::string::npos)
        command = replaced(command, "ws://127.0.0.1:9001", daemon.url());
      else
        command.insert(command.find(' '), " " + daemon.url());
      if (command.find("--count") == std::string::npos) command = "timeout --foreground --preserve-status -s INT 5 " + command;
      SCOPED_TRACE(command);
      ++commands;
      std::filesystem::remove(scratch.path + "/events.jsonl");
      Finished r = run({"bash", "-o", "pipefail", "-c", command}, scratch.path, 60000ms, scratch.path);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      const std::string out = r.out.empty() ? read_file(scratch.path + "/events.jsonl") : r.out;
      EXPECT_GE(lines(out).size(), line.find("--count 100") != std::string::npos ? 100u : 2u) << r.err;
    }
  }
  EXPECT_EQ(commands, 4);
}

TEST_F(ClientsTalkingBack, EveryBlockHasARunner) {
  const auto blocks = doc_blocks(read_file(TARNWHEEL_SOURCE_DIR "/docs/subscribing.md"), kSection);
  std::map<std::string, int> kinds;
  for (const auto& block : blocks) ++kinds[block.info];
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"javascript", 1}, {"json", 1}, {"py", 1}}));
}

// The filter message shown: sent as the hello by tarnwheel-tail, every event that follows
// is a commit to one of the collections it names.
TEST_F(ClientsTalkingBack, FilterMessage) {
  const auto messages = snippets("json");
  ASSERT_EQ(messages.size(), 1u);
  std::set<std::string> wanted;
  const std::regex name(R"re("(com\.example\.[a-z.]+)")re");
  for (std::sregex_iterator it(messages[0].begin(), messages[0].end(), name), end; it != end; ++it) wanted.insert((*it)[1]);
  ASSERT_FALSE(wanted.empty()) << messages[0];
  Finished r = run_with({kTail, daemon_->url(), "--hello", "--filters", "--count", "30", "--quiet"}, scratch_.path,
                        write("filter.json", messages[0]), {}, 60000ms);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto got = lines(r.out);
  ASSERT_EQ(got.size(), 30u) << r.out;
  for (const auto& line : got) {
    auto event = decode_event(line);
    ASSERT_TRUE(event.ok()) << line;
    ASSERT_TRUE(event->commit.has_value()) << line;
    EXPECT_TRUE(wanted.contains(std::string(event->commit->collection))) << line;
  }
}

// Python: 100 events of com.example.feed.*, then the filter message; after the first
// follow or block no feed event comes, and the program ends by itself.
TEST_F(ClientsTalkingBack, Python) {
  if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with websockets is not installed";
  const auto code = snippets("py");
  ASSERT_EQ(code.size(), 1u);
  Finished r = run_with({"/usr/bin/python3", write("talk.py", code[0])}, scratch_.path, "", {}, 60000ms);
  ASSERT_EQ(r.exit_code, 0) << r.err << "\n" << daemon_->log();
  const auto collections = printed_collections(r.out);
  ASSERT_EQ(collections.size(), 200u) << r.out;
  std::size_t first_graph = collections.size();
  for (std::size_t i = 0; i < collections.size(); ++i) {
    const bool feed = collections[i].starts_with("com.example.feed.");
    const bool graph = collections[i].starts_with("com.example.graph.");
    EXPECT_TRUE(feed || graph) << i << ": " << collections[i];
    if (i < 100) {
      EXPECT_TRUE(feed) << i << ": " << collections[i];
    }
    if (graph) first_graph = std::min(first_graph, i);
    if (i > first_graph) {
      EXPECT_TRUE(graph) << i << ": " << collections[i] << " after the filter changed";
    }
  }
  EXPECT_LT(first_graph, collections.size()) << "the filter message changed nothing";
}

// Node.js: the hello asks for posts; after 100 of them the filter widens to every
// com.example.feed.* collection; the Close after 200 events is answered and the program
// ends by itself.
TEST_F(ClientsTalkingBack, Node) {
  if (!node_example_ready())
    GTEST_SKIP() << "node or the Node example's packages are not installed (examples/clients/node/install)";
  const auto code = snippets("javascript");
  ASSERT_EQ(code.size(), 1u);
  Finished r = run_with({"node", write("talk.js", code[0])}, scratch_.path, "",
                        {"NODE_PATH=" + kClients + "/node/node_modules"}, 60000ms);
  ASSERT_EQ(r.exit_code, 0) << r.err << "\n" << daemon_->log();
  EXPECT_FALSE(r.overran);
  const auto collections = printed_collections(r.out);
  ASSERT_EQ(collections.size(), 200u) << r.out;
  bool widened = false;
  for (std::size_t i = 0; i < collections.size(); ++i) {
    EXPECT_TRUE(collections[i].starts_with("com.example.feed.")) << i << ": " << collections[i];
    if (i < 100) {
      EXPECT_EQ(collections[i], "com.example.feed.post") << i;
    }
    widened = widened || collections[i] != "com.example.feed.post";
  }
  EXPECT_TRUE(widened) << "the filter message changed nothing";
}

}  // namespace
