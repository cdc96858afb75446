// config_check_test.cpp -- what --check-config finds beyond loading: the translator's
// socket as it stands, the log filter, the hub's storage and limits beyond the host's.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_check.hpp"
#include "replay/event_log.hpp"
#include "temp_dir.hpp"

namespace tarnwheel {
namespace {

using testing::TempDir;

// Host-independent surroundings: no log-filter variable, 65536 open files, 16 GiB.
CheckEnvironment test_environment() {
  // The descriptor limit and memory size are fixed so that every expected number in the limit
  // cases is the same on any host, and names are not resolved so that no finding depends on a
  // lookup. Fields not set here keep their defaults; the limits test sets `log_filter` for each
  // case.
  CheckEnvironment env;
  env.descriptor_limit = 65536;
  // 16 << 30 is 17179869184 bytes; the hub bound case uses 17179869185, one byte more, so it is
  // refused even though both print as 16.0 GiB.
  env.memory_bytes = std::uint64_t{16} << 30;
  env.resolve_names = false;
  return env;
}

// `extra` is appended after `ws_bind`, so whatever it holds lands inside the [server] table; port
// 0 keeps the WebSocket address valid without naming a fixed port.
std::string server_table(const std::string& socket, const std::string& extra = "") {
  return "[server]\nipc_socket_path = \"" + socket + "\"\nws_bind = \"127.0.0.1:0\"\n" + extra;
}

// A Unix socket listening at `path`, as a translator's would be.
struct Listening {
  // The descriptor is made in the member initializer, before the constructor body binds it, and
  // `SOCK_CLOEXEC` keeps it out of any child process.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit Listening(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy takes `path.size() + 1` bytes, including the terminating NUL, so the path must be
    // shorter than `sun_path`.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Failures here are recorded as expectations and construction goes on, so a case that needs a
    // listener then fails on its own finding.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  // Closing stops the listening, but the socket file stays at its path.
  ~Listening() { ::close(fd); }
};

// Exactly the one error and the one warning expected ("" for none), each found by a part
// of its text.
void expect_findings(const CheckReport& r, const std::string& error, const std::string& warning) {
  // An empty `load_error` means the file loaded, so only the findings beyond loading are compared.
  ASSERT_EQ(r.load_error, "");
  const auto expect = [](const std::vector<std::string>& found, const std::string& part) {
    if (part.empty()) {
      // The streamed `front()` is evaluated only when the expectation fails, that is, when `found`
      // is not empty, so it never reads an empty vector.
      EXPECT_TRUE(found.empty()) << found.front();
      return;
    }
    // Exactly one finding is required, and it is matched by a part of its text, so the expected
    // strings may be fragments.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found.front().find(part), std::string::npos) << found.front();
  };
  // Errors and warnings are checked separately, so a case that expects an error must also produce
  // no warning, and the other way round.
  expect(r.errors, error);
  expect(r.warnings, warning);
}

// A listening socket gives no finding. An absent path, even one whose directory is missing, is
// only a warning. A regular file or a directory at the path is an error.
TEST(CheckConfig, JudgesTheTranslatorSocketAsItStands) {
  TempDir dir;
  const std::string socket = dir.file("t.sock");
  // The listener lives for the whole test, so the first case finds a socket with a listener behind
  // it.
  const Listening translator(socket);
  const std::string file = dir.write("plain", "x");
  const struct {
    std::string socket;
    std::string error, warning;  // the finding expected, "" for none
  } cases[] = {
      {socket, "", ""},
      {dir.file("absent.sock"), "", "does not exist: no translator listens there now"},
      {file, "is a regular file, not a socket", ""},
      {dir.path, "is a directory, not a socket", ""},
      {dir.file("no/such/dir.sock"), "", "does not exist"},
  };
  // Each case writes `c.toml` again, changing only the socket path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    expect_findings(check_config(dir.write("c.toml", server_table(c.socket)), test_environment()), c.error,
                    c.warning);
  }
}

// With a limit of 1024 open files, the cases fix the boundary at 496 subscribers: 496 passes and
// 497 is warned about. A per-subscriber buffer of i64 max is an error because the hub cannot be
// allocated. A `nullptr` `env_filter` means the variable is not set.
TEST(CheckConfig, JudgesLimitsAndTheLogFilter) {
  TempDir dir;
  const std::string socket = dir.file("t.sock");
  const Listening translator(socket);
  const struct {
    const char* name;
    std::string extra_server;
    std::string logging;
    const char* env_filter;
    std::uint64_t descriptors;
    std::string error, warning;
  } cases[] = {
      {"defaults", "", "", nullptr, 65536, "", ""},
      {"no subscriber admitted", "max_subscribers = 0\n", "", nullptr, 65536, "", "`max_subscribers` = 0: every subscriber is refused"},
      {"more subscribers than descriptors", "max_subscribers = 497\n", "", nullptr, 1024, "",
       "`max_subscribers` = 497 is more than the 496 sessions this process's limit of 1024 open files leaves room for"},
      {"as many subscribers as descriptors", "max_subscribers = 496\n", "", nullptr, 1024, "", ""},
      {"hub too large", "per_subscriber_buffer = 9223372036854775807\n", "", nullptr, 65536,
       "per_subscriber_buffer = 9223372036854775807 is too large: the event hub cannot be allocated", ""},
      {"hub bound beyond memory", "hub_max_bytes = 17179869185\n", "", nullptr, 65536, "",
       "`hub_max_bytes` = 17179869185 (16.0 GiB) is more than this host's memory (16.0 GiB)"},
      {"hub bound of nothing", "hub_max_bytes = 0\n", "", nullptr, 65536, "", "`hub_max_bytes` = 0: the hub keeps only the newest event"},
      {"invalid level directive", "", "[logging]\nlevel = \"info,=debug\"\n", nullptr, 65536, "",
       "[logging] level: ignoring `=debug`: missing target before \"=\""},
      {"invalid variable", "", "", "info,=debug", 65536, "",
       "TARNWHEEL_LOG=\"info,=debug\" is not a valid log filter and is ignored; [logging] level applies"},
      {"silencing variable", "", "", "warning", 65536, "", "the log filter \"warning\" (from TARNWHEEL_LOG) lets no ERROR record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckEnvironment env = test_environment();
    // Only the filter variable and the descriptor limit vary from case to case; everything else
    // comes from `test_environment`.
    env.log_filter = c.env_filter;
    env.descriptor_limit = c.descriptors;
    expect_findings(check_config(dir.write("c.toml", c.logging + server_table(socket, c.extra_server)), env), c.error,
                    c.warning);
  }
}

// The event log is judged as a start would judge it, without writing: a path that cannot be
// made names the part in the way, a damaged log is what a start would set aside (or an
// error when the start would refuse it), and a log a running daemon holds is left alone.
TEST(CheckConfig, JudgesTheEventLogAsAStartWould) {
  TempDir dir;
  const std::string socket = dir.file("t.sock");
  const Listening translator(socket);
  // `dangling` points at `gone`, which never exists, so no directory can be created beneath it.
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  const std::string damaged = dir.file("damaged-log");
  {
    // The inner scope closes this log once it is written, so unlike `held-log` it is not open when
    // it is checked.
    auto log = replay::EventLog::open({damaged, 3600, 1 << 20});
    ASSERT_TRUE(log.ok());
    Event e;
    e.did = "did:plc:a";
    e.kind = EventKind::identity;
    const std::vector<replay::PendingEntry> one{{replay::encode_key(1, 5), replay::encode_value({e, "{}", {}})}};
    // Appending and syncing puts a real segment on disk, which the stray all-zero segment then
    // sorts before.
    ASSERT_TRUE((*log)->append(one).ok());
    ASSERT_TRUE((*log)->sync().ok());
  }
  // The one-byte stray is shorter than a segment header, which is the damage the cases expect at
  // offset 0.
  dir.write("damaged-log/00000000000000000000.seg", "x");  // a stray before the log's one segment
  const std::string held = dir.file("held-log");
  // `running` stays open until the test ends, so `held-log` is held while it is checked. Even with
  // `on_damage = "refuse"` it yields no finding.
  auto running = replay::EventLog::open({held, 3600, 1 << 20});
  ASSERT_TRUE(running.ok());
  const struct {
    std::string path, on_damage;
    std::string error, warning;
  } cases[] = {
      {dir.file("new/log"), "", "", ""},
      {"/proc/no-such-thing/log", "", "cannot create /proc/no-such-thing: /proc is a kernel interface", ""},
      {dir.file("dangling/log"), "", "cannot create " + dir.file("dangling") + ": it is a symbolic link", ""},
      {damaged, "", "", "00000000000000000000.seg: it is cut short inside its header (1 bytes) at offset 0: the file is set aside"},
      {damaged, "refuse", "00000000000000000000.seg: it is cut short inside its header (1 bytes)", ""},
      {held, "refuse", "", ""},
  };
  for (const auto& c : cases) {
    // The damaged path appears twice, so the trace also names the damage policy in order to tell
    // the two cases apart.
    SCOPED_TRACE(c.path + " " + c.on_damage);
    // An empty `on_damage` leaves the key out, so the default applies; the damaged log is then set
    // aside with a warning instead of refused with an error.
    const std::string table = "[replay]\npath = \"" + c.path + "\"\n" +
                              (c.on_damage.empty() ? "" : "on_damage = \"" + c.on_damage + "\"\n");
    expect_findings(check_config(dir.write("c.toml", server_table(socket) + table), test_environment()), c.error,
                    c.warning);
  }
  // This is checked after every case has run: judging `new/log` created nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(dir.file("new")));  // judged, not made
}

// A [server] table without `ipc_socket_path` fails to load. `load_error` then holds the whole
// report, from its header to the cause's last line, and `effective` stays empty.
TEST(CheckConfig, ReportsAFileThatDoesNotLoadAsAStartWould) {
  TempDir dir;
  const std::string path = dir.write("c.toml", "[server]\n");
  const CheckReport r = check_config(path, test_environment());
  EXPECT_TRUE(r.load_error.starts_with("Error: load config from " + path + "\n\nCaused by:\n")) << r.load_error;
  EXPECT_TRUE(r.load_error.ends_with("missing field `ipc_socket_path`\n")) << r.load_error;
  EXPECT_EQ(r.effective, "");
}

}  // namespace
}  // namespace tarnwheel
