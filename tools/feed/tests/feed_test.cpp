// feed_test.cpp -- tarnwheel-feed run as a program, with the test as its daemon.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "tarnwheel/event.hpp"
#include "tarnwheel/frame.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

const std::string kFeed = TARNWHEEL_BINARY_DIR "/tools/feed/tarnwheel-feed";

using tarnwheel::testing::TempDir;

// The feed as a child process with this one's output; killed on destruction if still running.
class FeedProcess {
 public:
  explicit FeedProcess(std::vector<std::string> args) : child_(with_program(std::move(args)), "", "") {}
  bool started() const { return child_.started(); }
  void terminate() { child_.signal(SIGTERM); }
  // The exit status, or nullopt if it has not ended within 20 s or died by a signal.
  std::optional<int> wait_exit() { return child_.exit_code(20s); }

 private:
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), kFeed);
    return args;
  }
  tarnwheel::testing::Child child_;
};

// Connects to the feed, waiting up to 20 s for it to listen; -1 if it never does.
int connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Reads exactly n bytes; false on end of stream, error or time-out.
bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= std::size_t(got);
  }
  return true;
}

// The next frame's payload; nullopt at end of stream (or on a broken frame).
std::optional<std::string> read_frame(int fd) {
  unsigned char prefix[4];
  if (!read_exact(fd, reinterpret_cast<char*>(prefix), 4)) return std::nullopt;
  const std::uint32_t n = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | std::uint32_t(prefix[3]) << 24;
  if (n > tarnwheel::MAX_FRAME_BYTES) return std::nullopt;
  std::string payload(n, '\0');
  if (!read_exact(fd, payload.data(), n)) return std::nullopt;
  return payload;
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Generated events decode; a daemon that disconnects is replaced by the next one; a socket
// file left behind by an earlier run does not stand in the way.
TEST(Feed, ServesGeneratedEventsAcrossReconnections) {
  TempDir dir;
  const std::string sock = dir.path + "/feed.sock";
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
  }
  FeedProcess feed({"--socket", sock, "--seed", "7", "--rate", "max", "--quiet"});
  ASSERT_TRUE(feed.started());

  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    int fd = connect_to(sock);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 50; ++i) {
      std::optional<std::string> payload = read_frame(fd);
      ASSERT_TRUE(payload) << "frame " << i;
      auto event = tarnwheel::decode_event(*payload);
      ASSERT_TRUE(event.ok()) << event.error().message << "\n" << *payload;
    }
    ::close(fd);
  }
  feed.terminate();
  EXPECT_EQ(feed.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(sock)) << "socket file left behind";
}

// A looped replay with --count and --stamp: exactly N frames, the file's lines in order with
// only time_us rewritten, then a close at a frame boundary and exit 0.
TEST(Feed, ReplaysLinesStampedUpToCount) {
  TempDir dir;
  const std::string sock = dir.path + "/feed.sock";
  const std::string file = dir.path + "/events.jsonl";
  std::ofstream(file) << "{\"did\":\"a\",\"time_us\":1,\"kind\":\"commit\"}\n"
                         "\n"
                         "{\"did\":\"b\",\"time_us\":2,\"kind\":\"identity\"}\r\n";
  FeedProcess feed({"--socket", sock, "--replay", file, "--loop", "--count", "5", "--stamp", "--rate", "0"});
  ASSERT_TRUE(feed.started());
  int fd = connect_to(sock);
  ASSERT_GE(fd, 0);

  const std::int64_t before = now_us();
  std::vector<std::string> dids;
  while (std::optional<std::string> payload = read_frame(fd)) {
    auto event = tarnwheel::decode_event(*payload);
    ASSERT_TRUE(event.ok()) << *payload;
    EXPECT_GE(event->time_us, before - 5'000'000);
    EXPECT_LE(event->time_us, now_us());
    EXPECT_EQ(*payload, "{\"did\":\"" + event->did + "\",\"time_us\":" + std::to_string(event->time_us) +
                            ",\"kind\":\"" + (event->did == "a" ? "commit" : "identity") + "\"}");
    dids.push_back(event->did);
  }
  ::close(fd);
  EXPECT_EQ(dids, (std::vector<std::string>{"a", "b", "a", "b", "a"}));
  EXPECT_EQ(feed.wait_exit(), 0);
}

// Whatever is at the socket path and is not a socket is never removed.
TEST(Feed, RefusesToReplaceAFileThatIsNotASocket) {
  TempDir dir;
  const std::string path = dir.path + "/precious";
  std::ofstream(path) << "keep me";
  FeedProcess feed({"--socket", path, "--quiet"});
  ASSERT_TRUE(feed.started());
  EXPECT_EQ(feed.wait_exit(), 1);
  std::string content;
  std::getline(std::ifstream(path), content);
  EXPECT_EQ(content, "keep me");
}
