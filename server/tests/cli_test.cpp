// cli_test.cpp -- the daemon binary as a user meets it: command-line statuses and texts,
// configuration error reports, the start-up record, log environment variables and the
// end on SIGINT (status 0) or a failed task (status 3).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "daemon_launch.hpp"
#include "replay/event_log.hpp"
#include "temp_dir.hpp"
#include "translator_peer.hpp"
#include "ws_test_support.hpp"

namespace {

const std::string kBinary = TARNWHEEL_BINARY_DIR "/server/tarnwheel-server";
constexpr auto kPatience = std::chrono::seconds(60);

using tarnwheel::testing::Child;
using tarnwheel::testing::Launch;
using tarnwheel::testing::TempDir;

struct Outcome {
  int status = -1;  // exit status; -1 when ended by a signal or never ended
  std::string out, err;
};

// Waits until process `pid` handles `sig` (the supervisor is waiting once it handles
// SIGINT); false when it never did within the patience.
bool wait_for_handler(pid_t pid, int sig) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & (1ull << (sig - 1))))
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The daemon binary started as `argv` (argv[0] is only its name) with exactly `env` as its
// environment and its two output streams in files of `dir`.
class Process {
 public:
  // Standard output goes to `stdout_fd` when given, else to a file like standard error.
  Process(const TempDir& dir, std::vector<std::string> argv, std::vector<std::string> env, int stdout_fd = -1)
      : child_(Launch{.argv = std::move(argv),
                      .out_path = dir.file("stdout"),
                      .err_path = dir.file("stderr"),
                      .cwd = "",
                      .env = std::move(env),
                      .program = kBinary,
                      .out_fd = stdout_fd}) {}

  // Sends SIGINT once the process has its SIGINT handler (the supervisor is waiting).
  bool interrupt_when_waiting() { return signal_when_waiting(SIGINT); }

  // Sends `sig` once the process has a handler for it.
  bool signal_when_waiting(int sig) {
    if (!wait_for_handler(child_.pid(), sig)) return false;
    child_.signal(sig);
    return true;
  }

  // Standard output so far, when it goes to its file.
  std::string output() const { return tarnwheel::testing::read_file(child_.launch().out_path); }

  // Whether the process has ended (it is reaped then; finish() still gives its outcome).
  bool ended() { return child_.wait(std::chrono::milliseconds(0)).has_value(); }

  // Waits for the end (ending the process after the patience runs out).
  Outcome finish(std::chrono::seconds patience = kPatience) {
    const tarnwheel::testing::Finished f = tarnwheel::testing::finish(child_, patience);
    if (f.overran) ADD_FAILURE() << "process did not end";
    return Outcome{f.exit_code, f.out, f.err};
  }

 private:
  Child child_;
};

Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  TempDir dir;
  std::vector<std::string> argv = {kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process(dir, argv, env).finish();
}

std::string config_text(const std::string& extra_server = "", const std::string& logging = "") {
  return "[logging]\n" + logging + "\n[server]\nipc_socket_path = \"/tmp/tarnwheel-cli-test-absent.sock\"\n" +
         "ws_bind = \"127.0.0.1:0\"\n" + extra_server + "\n[server.metrics]\nbind = \"127.0.0.1:0\"\n";
}

// Starts the daemon, interrupts it once it is supervising, and returns how it ended.
Outcome run_until_interrupted(const std::string& config, std::vector<std::string> env) {
  TempDir dir;
  const std::string path = dir.write("c.toml", config);
  Process p(dir, {kBinary, "--config", path}, std::move(env));
  EXPECT_TRUE(p.interrupt_when_waiting());
  return p.finish();
}

TEST(CommandLine, VersionAndHelpNeedNoConfiguration) {
  const Outcome v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "tarnwheel-server 0.1.0\n");
  EXPECT_EQ(run({"-V"}).out, "tarnwheel-server 0.1.0\n");

  for (const char* flag : {"--help", "-h"}) {
    const Outcome h = run({flag});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(h.out.starts_with("tarnwheel server: fans a live stream of repository events out to WebSocket "
                                  "subscribers\n\nUsage: tarnwheel-server --config <CONFIG>\n"))
        << h.out;
    EXPECT_NE(h.out.find(" [env: TARNWHEEL_CONFIG]\n"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("--version"), std::string::npos);
    EXPECT_EQ(h.out.find('\x1b'), std::string::npos) << "styled although not a terminal";
    EXPECT_TRUE(h.err.empty());
  }
  // The environment variable's value is shown only when it has one.
  EXPECT_NE(run({"--help"}, {"TARNWHEEL_CONFIG=x.toml"}).out.find(" [env: TARNWHEEL_CONFIG=x.toml]\n"),
            std::string::npos);
  EXPECT_NE(run({"--help"}, {"TARNWHEEL_CONFIG="}).out.find(" [env: TARNWHEEL_CONFIG]\n"), std::string::npos);
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  TempDir dir;
  const Outcome h = Process(dir, {"/some/where/twd", "--help"}, {}).finish();
  EXPECT_NE(h.out.find("Usage: twd --config <CONFIG>"), std::string::npos) << h.out;
}

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string first_line;
  };
  const Case cases[] = {
      {{}, {}, "error: the following required arguments were not provided:"},
      {{}, {"TARNWHEEL_CONFIG="}, "error: the following required arguments were not provided:"},
      {{"--verbose"}, {}, "error: unexpected argument '--verbose' found"},
      {{"--config", "a.toml", "extra"}, {}, "error: unexpected argument 'extra' found"},
      {{"--config", "a", "--config=b"}, {}, "error: the argument '--config <CONFIG>' cannot be used multiple times"},
      {{"--config="}, {}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"--config"}, {"TARNWHEEL_CONFIG=x.toml"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"-c", "x"}, {}, "error: unexpected argument '-c' found"},
      {{"--check-config"}, {}, "error: the following required arguments were not provided:"},
      {{"--check-config=yes", "--config", "a"}, {}, "error: unexpected value 'yes' for '--check-config' found; no more were expected"},
      {{"--check-config", "--config", "a", "--check-config"}, {}, "error: the argument '--check-config' cannot be used multiple times"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args, c.env);
    SCOPED_TRACE(o.err);
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.out.empty());
    EXPECT_TRUE(o.err.starts_with(c.first_line + "\n"));
    EXPECT_TRUE(o.err.ends_with("\n\nUsage: tarnwheel-server --config <CONFIG>\n\nFor more information, try '--help'.\n"));
  }
  EXPECT_NE(run({}).err.find("\n  --config <CONFIG>\n"), std::string::npos);
}

TEST(CommandLine, ConfigurationErrorsEndWithStatusOne) {
  TempDir dir;
  const std::string bad = dir.write("bad.toml", "[server]\nipc_socket_path = \"a\"\nmax_subscribers = \"ten\"\n");
  const Outcome o = run({"--config", bad});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.empty());
  EXPECT_EQ(o.err, "Error: load config from " + bad +
                       "\n\nCaused by:\n"
                       "    TOML parse error at line 3, column 19\n"
                       "      |\n"
                       "    3 | max_subscribers = \"ten\"\n"
                       "      |                   ^^^^^\n"
                       "    invalid type: string \"ten\", expected u64\n");

  // The environment names the file when the option is absent.
  const std::string absent = dir.file("absent.toml");
  const Outcome e = run({}, {"TARNWHEEL_CONFIG=" + absent});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "Error: load config from " + absent + "\n\nCaused by:\n    No such file or directory\n");

  // Not a file: refused at once, not read until memory runs out.
  const Outcome z = run({"--config", "/dev/zero"});
  EXPECT_EQ(z.status, 1);
  EXPECT_EQ(z.err, "Error: load config from /dev/zero\n\nCaused by:\n    not a regular file (a character device)\n");
}

// --check-config judges a file without starting anything: the configuration in effect on
// standard output, what is doubtful as warnings on standard error, status 0 while nothing
// would stop the daemon. The same file started normally ignores its unknown keys, and
// says so in one WARN record each, right after the start-up record.
TEST(CheckConfig, WarnsAboutTyposAndPrintsTheConfigurationInEffect) {
  TempDir dir;
  const std::string socket = dir.file("absent.sock");
  const std::string path = dir.write("c.toml",
                                     "[logging]\n"
                                     "format = \"JSON\"\n"
                                     "level = \"warning\"\n"
                                     "[server]\n"
                                     "ipc_socket_path = \"" + socket + "\"\n"
                                     "ws_bind = \"127.0.0.1:0\"\n"
                                     "max_subscriber = 5\n"
                                     "[server.metrics]\n"
                                     "bind = \"127.0.0.1:0\"\n"
                                     "[reply]\n"
                                     "path = \"/x\"\n");
  const Outcome o = run({"--check-config", "--config", path});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "# tarnwheel-server: the configuration in effect, from " + path + " (defaults filled in)\n"
                   "[logging]\nlevel = \"warning\"\nformat = \"JSON\"\nsubscribers = false\nconfig_warnings = false\n\n"
                   "[server]\nipc_socket_path = \"" + socket + "\"\nws_bind = \"127.0.0.1:0\"\nmax_subscribers = 100\n"
                   "per_subscriber_buffer = 4096\nhub_max_bytes = 1073741824\nserve_dictionary = false\n"
                   "subscriber_messages = false\nhello_timeout_seconds = 10\n\n"
                   "[server.metrics]\nbind = \"127.0.0.1:0\"\nextended = false\n");
  const std::string w = "tarnwheel-server: warning: ";
  EXPECT_EQ(o.err, w + path + " line 2: `format` = \"JSON\" is none of \"pretty\", \"json\" (compared exactly), so it "
                             "means the text format\n" +
                       w + path + " line 7: unknown key `max_subscriber` in [server], ignored (did you mean "
                                  "`max_subscribers`?)\n" +
                       w + path + " line 10: unknown table [reply], ignored (did you mean [replay]?)\n" +
                       w + "the log filter \"warning\" (from [logging] level) lets no ERROR record of tarnwheel-server "
                           "through, so nothing it logs will be seen; the levels are trace, debug, info, warn, error "
                           "and off, and any other word is read as a target\n" +
                       w + "`ipc_socket_path` \"" + socket + "\" does not exist: no translator listens there now (the "
                           "daemon retries until one does)\n"
                           "tarnwheel-server: configuration " + path + " is valid (5 warnings)\n");

  // Started with config_warnings on, the unknown keys are ignored and logged, nothing on
  // standard error.
  const std::string typos = dir.write(
      "typos.toml", config_text("max_subscriber = 5\n", "format = \"json\"\nconfig_warnings = true") + "[reply]\npath = \"/x\"\n");
  TempDir run_dir;
  Process p(run_dir, {kBinary, "--config", typos}, {"NO_COLOR=1", "TARNWHEEL_LOG=tarnwheel_server=info"});
  ASSERT_TRUE(p.interrupt_when_waiting());
  const Outcome started = p.finish();
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.err, "");
  std::istringstream lines(started.out);
  std::vector<std::string> records;
  for (std::string line; std::getline(lines, line);) records.push_back(line);
  ASSERT_GE(records.size(), 3u) << started.out;
  EXPECT_NE(records[0].find("\"message\":\"tarnwheel-server starting\""), std::string::npos) << records[0];
  const std::string fields = "\"level\":\"WARN\",\"fields\":{\"message\":\"configuration warning\",\"file\":\"" + typos;
  EXPECT_NE(records[1].find(fields + "\",\"line\":7,\"warning\":\"unknown key `max_subscriber` in [server], ignored "
                                    "(did you mean `max_subscribers`?)\"},\"target\":\"tarnwheel_server\"}"),
            std::string::npos)
      << records[1];
  EXPECT_NE(records[2].find(fields + "\",\"line\":11,\"warning\":\"unknown table [reply], ignored (did you mean "
                                    "[replay]?)\"}"),
            std::string::npos)
      << records[2];
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& r) { return r.find("configuration warning") != std::string::npos; }),
            2);

  // A file without notes gets no such record, and without config_warnings the notes are
  // ignored silently.
  const Outcome clean = run_until_interrupted(config_text("", "format = \"json\"\nconfig_warnings = true"),
                                              {"TARNWHEEL_LOG=info"});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.out.find("configuration warning"), std::string::npos) << clean.out;
  const Outcome quiet = run_until_interrupted(config_text("max_subscriber = 5\n", "format = \"json\""),
                                              {"TARNWHEEL_LOG=info"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out.find("configuration warning"), std::string::npos) << quiet.out;
}

// --strict makes warnings fail the check (status 1) so that "check && restart" stops on a
// typo; errors fail it as without; a clean file passes. Without --check-config it is a
// usage error.
TEST(CheckConfig, StrictFailsOnWarningsToo) {
  TempDir dir;
  // Two warnings: the unknown key, and no socket where the translator should listen.
  const std::string warned = dir.write("warned.toml", config_text("max_subscriber = 5\n"));
  const std::string clean = dir.write(
      "clean.toml", "[server]\nipc_socket_path = \"\\u0000tarnwheel-cli-test\"\nws_bind = \"127.0.0.1:0\"\n"
                    "[server.metrics]\nbind = \"127.0.0.1:0\"\n");
  const std::string broken = dir.write("broken.toml", config_text("max_subscribers = -1"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string last_line;
  };
  const Case cases[] = {
      {{"--check-config", "--config", warned}, 0, "configuration " + warned + " is valid (2 warnings)"},
      {{"--check-config", "--strict", "--config", warned}, 1,
       "configuration " + warned + " is valid, but --strict fails it on its 2 warnings"},
      {{"--strict", "--config=" + warned, "--check-config"}, 1,
       "configuration " + warned + " is valid, but --strict fails it on its 2 warnings"},
      {{"--check-config", "--strict", "--config", clean}, 0, "configuration " + clean + " is valid"},
      {{"--check-config", "--strict", "--config", broken}, 1, "configuration " + broken + " is not valid"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    SCOPED_TRACE(o.err);
    EXPECT_EQ(o.status, c.status);
    EXPECT_TRUE(o.err.ends_with("tarnwheel-server: " + c.last_line + "\n"));
  }

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--strict", "--config", warned},
                                                std::vector<std::string>{"--check-config", "--strict", "--strict",
                                                                         "--config", warned},
                                                std::vector<std::string>{"--check-config", "--strict=1", "--config",
                                                                         warned}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_TRUE(o.out.empty());
    EXPECT_TRUE(o.err.ends_with("\n\nUsage: tarnwheel-server --config <CONFIG>\n\nFor more information, try '--help'.\n"))
        << o.err;
  }
  EXPECT_TRUE(run({"--strict", "--config", warned}).err.starts_with(
      "error: the following required arguments were not provided:\n  --check-config\n"));
  EXPECT_NE(run({"--help"}).out.find("\n      --strict           With --check-config: fail (status 1) on warnings too\n"),
            std::string::npos);
}

TEST(CheckConfig, FailsOnWhatWouldStopTheDaemon) {
  TempDir dir;
  // A translator path with a plain file in its place: nothing can ever listen there.
  const std::string file = dir.write("plain", "x");
  const std::string blocked =
      dir.write("blocked.toml", "[server]\nipc_socket_path = \"" + file + "\"\nws_bind = \"127.0.0.1:0\"\n");
  const Outcome o = run({"--check-config", "--config", blocked});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.starts_with("# tarnwheel-server: the configuration in effect")) << o.out;
  EXPECT_EQ(o.err, "tarnwheel-server: error: `ipc_socket_path` \"" + file + "\" is a regular file, not a socket: no "
                   "translator can listen there\n"
                   "tarnwheel-server: configuration " + blocked + " is not valid (1 error)\n");

  // A hub that cannot be had.
  const std::string huge = dir.write("huge.toml", config_text("per_subscriber_buffer = 9223372036854775807"));
  const Outcome h = run({"--check-config", "--config", huge});
  EXPECT_EQ(h.status, 1);
  EXPECT_NE(h.err.find("tarnwheel-server: error: per_subscriber_buffer = 9223372036854775807 is too large: the event "
                       "hub cannot be allocated\n"),
            std::string::npos)
      << h.err;

  // A file that does not load: the report a start would give, and the verdict.
  const std::string bad = dir.write("bad.toml", config_text("max_subscribers = -1"));
  const Outcome b = run({"--check-config", "--config", bad});
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.out, "");
  EXPECT_TRUE(b.err.starts_with("Error: load config from " + bad + "\n\nCaused by:\n    TOML parse error at line ")) << b.err;
  EXPECT_TRUE(b.err.ends_with("invalid value: integer `-1`, expected u64\ntarnwheel-server: configuration " + bad +
                              " is not valid\n"))
      << b.err;
}

// A listen address that cannot be parsed, two listeners on one address, a translator
// socket path no socket can have, or an event log larger than can be mapped can never
// work: a configuration error (status 1, which the unit does not retry) naming the key,
// before anything starts, not a task that fails at every restart, a translator client
// that retries for ever asking whether the translator runs, or a bare "Cannot allocate
// memory".
TEST(Daemon, ValuesThatCanNeverWorkAreRefusedAtLoad) {
  TempDir dir;
  const std::string socket = "/tmp/tarnwheel-cli-test-absent.sock";
  const struct {
    std::string socket, ws_bind, bind, reason, tables = "";
  } cases[] = {
      {socket, "127.0.0.1", "127.0.0.1:0",
       "invalid value: `ws_bind` = \"127.0.0.1\" is not a listen address (invalid socket address); write host:port, "
       "for instance \"127.0.0.1:9001\", with a port from 0 to 65535\n"},
      {socket, "0.0.0.0:9001", "127.0.0.1:9001",
       "invalid value: `bind` = \"127.0.0.1:9001\" and `ws_bind` = \"0.0.0.0:9001\" are one listen address; each "
       "listener needs its own\n"},
      {"/tmp/" + std::string(120, 'x') + ".sock", "127.0.0.1:0", "127.0.0.1:0",
       "invalid value: `ipc_socket_path` is 130 bytes long; a Unix-domain socket path holds at most 107\n"},
      {"", "127.0.0.1:0", "127.0.0.1:0",
       "invalid value: `ipc_socket_path` is empty; it names the Unix-domain socket the translator listens on\n"},
      {socket, "127.0.0.1:0", "127.0.0.1:0",
       "invalid value: `max_bytes` = 70368744177664 is above 4398046511104 (4 TiB), the most the event log indexes "
       "in memory\n",
       "[replay]\npath = \"" + dir.file("log") + "\"\nmax_bytes = 70368744177664\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket + " " + c.ws_bind + " " + c.bind);
    const std::string path =
        dir.write("c.toml", "[server]\nipc_socket_path = \"" + c.socket + "\"\nws_bind = \"" + c.ws_bind +
                                "\"\n[server.metrics]\nbind = \"" + c.bind + "\"\n" + c.tables);
    const Outcome o = Process(dir, {kBinary, "--config", path}, {"NO_COLOR=1"}).finish();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("Error: load config from " + path + "\n\nCaused by:\n    TOML parse error at line "))
        << o.err;
    EXPECT_TRUE(o.err.ends_with("    " + c.reason)) << o.err;
  }
}

TEST(Daemon, OptionWinsOverEnvironmentAndSigintEndsWithStatusZero) {
  TempDir dir;
  const std::string path = dir.write("c.toml", config_text("", "format = \"json\""));
  Process p(dir, {kBinary, "--config", path}, {"TARNWHEEL_CONFIG=" + dir.file("absent.toml"), "TARNWHEEL_LOG=tarnwheel_server=info"});
  ASSERT_TRUE(p.interrupt_when_waiting());
  const Outcome o = p.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  std::istringstream lines(o.out);
  std::string first, line, last;
  std::getline(lines, first);
  while (std::getline(lines, line)) last = line;
  // The start-up record has exactly the four keys, the message first among the fields.
  EXPECT_TRUE(first.starts_with("{\"timestamp\":\"")) << first;
  EXPECT_TRUE(first.ends_with("\",\"level\":\"INFO\",\"fields\":{\"message\":\"tarnwheel-server starting\",\"ipc\":\""
                              "/tmp/tarnwheel-cli-test-absent.sock\",\"ws_bind\":\"127.0.0.1:0\",\"dict_available\":"
                              "true},\"target\":\"tarnwheel_server\"}"))
      << first;
  EXPECT_NE(last.find("\"message\":\"SIGINT received, shutting down\""), std::string::npos) << o.out;
  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = o.out.find(needle); at != std::string::npos; at = o.out.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("SIGINT received"), 1u);
}

TEST(Daemon, LogEnvironmentVariables) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string logging;
    bool any_output;
    bool escapes;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"empty filter variable writes nothing, and says so once", {"TARNWHEEL_LOG="}, "level = \"trace\"", false,
       false,
       "tarnwheel-server: the log filter \"\" (from TARNWHEEL_LOG) lets no ERROR record of tarnwheel-server "
       "through, so nothing it logs will be seen; the levels are trace, debug, info, warn, error and off, and any "
       "other word is read as a target\n"},
      {"NO_COLOR set and empty keeps colour in a file", {"NO_COLOR="}, "", true, true, ""},
      {"NO_COLOR non-empty removes colour", {"NO_COLOR=1"}, "", true, false, ""},
      {"invalid directive in level is reported", {"NO_COLOR=1"}, "level = \"info,=debug\"", true, false,
       "ignoring `=debug`: missing target before \"=\"\n"},
      {"invalid filter variable is dropped silently", {"NO_COLOR=1", "TARNWHEEL_LOG=info,=debug"}, "", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_until_interrupted(config_text("", c.logging), c.env);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(!o.out.empty(), c.any_output) << o.out;
    EXPECT_EQ(o.out.find('\x1b') != std::string::npos, c.escapes) << o.out;
    if (c.any_output) {
      EXPECT_NE(o.out.find(" INFO"), std::string::npos);
    }
    EXPECT_EQ(o.err, c.stderr_text);
  }
}

TEST(Daemon, FailedTaskStopsTheDaemonWithAFailureStatus) {
  // Hold a port so the metrics listener cannot bind it.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string bind = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const std::string config = "[server]\nipc_socket_path = \"/tmp/tarnwheel-cli-test-absent.sock\"\n"
                             "ws_bind = \"127.0.0.1:0\"\nmetrics = { bind = \"" + bind + "\" }\n";
  TempDir dir;
  const std::string path = dir.write("c.toml", config);
  const Outcome o = Process(dir, {kBinary, "--config", path}, {"NO_COLOR=1"}).finish();
  ::close(holder);
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.out.find("ERROR tarnwheel_server: task exited with error task=\"metrics\" err="), std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("SIGINT received"), std::string::npos);
}

// A port held by another process, for a listener that must fail to bind it.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string address;
  HeldPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~HeldPort() { ::close(fd); }
};

// A level name mistyped is a valid target, so the filter silences the daemon altogether:
// that is said once at start, and the reason the daemon then stops reaches standard error
// whatever the filter, with the address that could not be bound.
TEST(Daemon, SilencingFilterAndTheReasonForStoppingAreSaidOnStandardError) {
  const HeldPort held;
  for (const bool from_env : {false, true}) {
    SCOPED_TRACE(from_env ? "TARNWHEEL_LOG" : "[logging] level");
    TempDir dir;
    const std::string path = dir.write(
        "c.toml", "[logging]\nlevel = \"" + std::string(from_env ? "info" : "warning") +
                      "\"\n[server]\nipc_socket_path = \"/tmp/tarnwheel-cli-test-absent.sock\"\nws_bind = \"" +
                      held.address + "\"\n[server.metrics]\nbind = \"127.0.0.1:0\"\n");
    std::vector<std::string> env{"NO_COLOR=1"};
    if (from_env) env.push_back("TARNWHEEL_LOG=verbose");
    const Outcome o = Process(dir, {kBinary, "--config", path}, env).finish();
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string("tarnwheel-server: the log filter ") +
                         (from_env ? "\"verbose\" (from TARNWHEEL_LOG)" : "\"warning\" (from [logging] level)") +
                         " lets no ERROR record of tarnwheel-server through, so nothing it logs will be seen; the "
                         "levels are trace, debug, info, warn, error and off, and any other word is read as a target\n"
                         "tarnwheel-server: stopping: task \"ws_server\" exited with error: " +
                         held.address + ": Address already in use\n");
  }
}

// Started without standard output and error, the daemon opens /dev/null on them before
// anything else, so that no descriptor it opens later (an eventfd, a socket) takes their
// numbers and gets its log records written into it.
TEST(Daemon, ClosedStandardStreamsAreOpenedOnDevNull) {
  TempDir dir;
  const std::string path = dir.write("c.toml", config_text());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  std::string program = kBinary, flag = "--config", file = path;
  char* argv[] = {program.data(), flag.data(), file.data(), nullptr};
  char no_color[] = "NO_COLOR=1";
  char* envp[] = {no_color, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);

  const bool waiting = wait_for_handler(pid, SIGINT);
  std::string targets[2];
  for (int fd : {1, 2}) {
    char target[256] = {};
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), target,
                                 sizeof target - 1);
    targets[fd - 1] = n > 0 ? std::string(target, std::size_t(n)) : "(closed)";
  }
  ::kill(pid, waiting ? SIGINT : SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(targets[0], "/dev/null") << "standard output";
  EXPECT_EQ(targets[1], "/dev/null") << "standard error";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Daemon, HubTooLargeIsRefusedAtStartUp) {
  TempDir dir;
  const std::string path = dir.write("c.toml", config_text("per_subscriber_buffer = 9223372036854775807"));
  const Outcome o = Process(dir, {kBinary, "--config", path}, {"NO_COLOR=1"}).finish();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "Error: per_subscriber_buffer = 9223372036854775807 is too large: the event hub cannot be allocated\n");
}

// A log that is not one (here a log of the earlier LMDB format) stops the start with the
// report and status 1: the daemon never runs with its history silently missing.
TEST(Daemon, UnreadableEventLogIsRefusedAtStartUp) {
  TempDir dir;
  const std::string log_dir = dir.file("log");
  const std::string path = dir.write("c.toml", config_text() + "[replay]\npath = \"" + log_dir + "\"\n");
  ::mkdir(log_dir.c_str(), 0700);
  std::ofstream(log_dir + "/data.mdb", std::ios::binary) << std::string(16384, 'x');
  const Outcome o = Process(dir, {kBinary, "--config", path}, {"NO_COLOR=1"}).finish();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: event log at " + log_dir +
                       " is unreadable\n\nCaused by:\n    it holds an event log of an earlier version (data.mdb), "
                       "which this version does not read: move the directory aside to start a new log\n");
}

}  // namespace

namespace fed {

using namespace std::chrono_literals;
using tarnwheel::testing::WsClient;
using tarnwheel::testing::simple_request;

using tarnwheel::testing::TranslatorPeer;

std::string event_json(std::int64_t time_us) {
  return R"({"did":"did:plc:fed","time_us":)" + std::to_string(time_us) + R"(,"kind":"identity"})";
}

// GET /health on the subscriber port: the status, or 0 when nothing answered.
unsigned health(unsigned short port) {
  const std::string response = tarnwheel::testing::http_get(port, "/health");
  return response.size() > 12 ? unsigned(std::stoul(response.substr(9, 3))) : 0;
}

// The daemon connected to a translator the test plays, with a subscriber port of its own
// and standard output into `stdout_fd` (or a file). Ready when /health says ok.
struct FedDaemon {
  TempDir dir;
  std::unique_ptr<TranslatorPeer> translator;
  std::unique_ptr<Process> process;
  unsigned short port = 0;

  // `tables` is added to the end of the configuration, right after [server.metrics]'s
  // bind ([replay], say); `server` to the [server] table.
  explicit FedDaemon(int stdout_fd = -1, const std::string& logging = "", const std::string& tables = "",
                     const std::string& server = "") {
    if (!tarnwheel::testing::start_in_attempts([&] { return start(stdout_fd, logging, tables, server); }))
      ADD_FAILURE() << "the daemon did not come up";
  }

  bool start(int stdout_fd, const std::string& logging, const std::string& tables, const std::string& server) {
    const std::string socket_path = dir.file("t" + std::to_string(++starts_) + ".sock");
    translator = std::make_unique<TranslatorPeer>(socket_path);
    EXPECT_TRUE(translator->listen(4)) << std::strerror(errno);
    port = tarnwheel::testing::free_port();
    const std::string config = dir.write("c.toml", tarnwheel::testing::daemon_config({.socket_path = socket_path,
                                                                                       .ws_port = port,
                                                                                       .metrics_bind = "127.0.0.1:0",
                                                                                       .logging = logging,
                                                                                       .server = server,
                                                                                       .tables = tables}));
    process = std::make_unique<Process>(dir, std::vector<std::string>{kBinary, "--config", config},
                                        std::vector<std::string>{"NO_COLOR=1"}, stdout_fd);
    if (!translator->accept(kPatience)) return false;
    return tarnwheel::testing::wait_serving(port, [&] { return !process->ended(); }, {}, kPatience);
  }

  // A subscriber that has seen an event, so it gets every one published from now on.
  std::unique_ptr<WsClient> subscribe(const std::string& target = "/subscribe") {
    auto client = std::make_unique<WsClient>(port, target);
    std::atomic<bool> seen{false};
    std::thread probe([&] {
      for (int i = 0; i < 2000 && !seen; ++i) {
        if (!translator->send_frame(event_json(-1))) return;
        std::this_thread::sleep_for(10ms);
      }
    });
    while (auto m = client->read()) {
      if (m->body.find("\"time_us\":-1") != std::string::npos) break;
    }
    seen = true;
    probe.join();
    return client;
  }

 private:
  int starts_ = 0;
};

// The time_us of the events `client` reads until one has `last`; skips the probes.
std::vector<std::int64_t> read_until(WsClient& client, std::int64_t last) {
  std::vector<std::int64_t> got;
  while (auto m = client.read()) {
    const auto at = m->body.find("\"time_us\":");
    if (at == std::string::npos) continue;
    const std::int64_t t = std::stoll(m->body.substr(at + 10));
    if (t < 0) continue;
    got.push_back(t);
    if (t == last) break;
  }
  return got;
}

// The "failed to deserialise event from IPC" records in a text log, and the sum of the
// counts of those held back.
struct UndecodableCount {
  std::size_t written = 0, suppressed = 0;
};
UndecodableCount count_undecodable(const std::string& log) {
  static const std::string record = " ERROR tarnwheel_server::ipc_client: failed to deserialise event from IPC err=";
  static const std::string summary =
      " ERROR tarnwheel_server::ipc_client: failed to deserialise events from IPC, records suppressed suppressed=";
  UndecodableCount c;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(record) != std::string::npos) ++c.written;
    if (const auto at = line.find(summary); at != std::string::npos) c.suppressed += std::stoul(line.substr(at + summary.size()));
  }
  return c;
}

// Fills the pipe behind `fd` until it takes no more, through a description of its own so
// that the daemon's standard output stays blocking.
void fill_pipe(int fd) {
  const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(own, 0) << std::strerror(errno);
  const std::string line = "filler\n";
  std::string chunk;
  while (chunk.size() + line.size() <= 4096) chunk += line;
  while (::write(own, chunk.data(), chunk.size()) > 0) {
  }
  while (::write(own, line.data(), line.size()) > 0) {
  }
  ::close(own);
}

// A log reader that stops reading must not stop the daemon: with standard output a full
// pipe, undecodable frames (each an ERROR record) do not hold up the events behind them,
// /health answers, and SIGINT ends the daemon at once with status 0. When the reader
// comes back, the records queued meanwhile arrive whole, the SIGINT record last.
TEST(Daemon, LogReaderThatStopsReadingStopsNothing) {
  for (const bool reader_returns : {false, true}) {
    SCOPED_TRACE(reader_returns ? "reader comes back" : "nobody reads");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    FedDaemon daemon(out[1]);
    ASSERT_EQ(health(daemon.port), 200u);
    std::unique_ptr<WsClient> subscriber = daemon.subscribe();
    fill_pipe(out[1]);

    constexpr int kEvents = 200, kBadPerEvent = 10;
    for (int i = 0; i < kEvents; ++i) {
      for (int b = 0; b < kBadPerEvent; ++b) {
        ASSERT_TRUE(daemon.translator->send_frame(R"({"did":"did:plc:fed","time_us":1,"kind":"nope"})"))
            << "the daemon stopped reading frames";
      }
      ASSERT_TRUE(daemon.translator->send_frame(event_json(i)));
    }
    std::vector<std::int64_t> expected(kEvents);
    for (int i = 0; i < kEvents; ++i) expected[std::size_t(i)] = i;
    EXPECT_EQ(read_until(*subscriber, kEvents - 1), expected);
    EXPECT_EQ(health(daemon.port), 200u);

    std::mutex log_mu;
    std::string log;
    std::thread reader;
    ::close(out[1]);
    if (reader_returns) {
      reader = std::thread([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
          std::lock_guard lock(log_mu);
          log.append(buf, std::size_t(n));
        }
      });
      // The connection ends, so the count of the records held back is written too.
      daemon.translator = nullptr;
      EXPECT_TRUE(tarnwheel::testing::wait_until([&] {
        std::lock_guard lock(log_mu);
        return log.find("translator IPC closed cleanly") != std::string::npos;
      }));
    }
    ASSERT_TRUE(daemon.process->interrupt_when_waiting());
    const Outcome o = daemon.process->finish(15s);
    EXPECT_EQ(o.status, 0) << o.err;
    // What could not be written is said, not lost silently.
    EXPECT_EQ(o.err.find("log records lost") != std::string::npos, !reader_returns) << o.err;
    if (reader_returns) {
      reader.join();
      const UndecodableCount count = count_undecodable(log);
      EXPECT_EQ(count.written + count.suppressed, std::size_t(kEvents * kBadPerEvent));
      std::istringstream lines(log);
      std::string line, last;
      for (; std::getline(lines, line); last = line) {
        if (line == "filler") continue;
        EXPECT_TRUE(line.size() > 27 && line[4] == '-' && line[26] == 'Z') << line;
      }
      EXPECT_TRUE(last.ends_with(" INFO tarnwheel_server: SIGINT received, shutting down")) << last;
    }
    ::close(out[0]);
  }
}

// SIGTERM, what service managers, container runtimes and `kill` send, stops the daemon as
// SIGINT does: its own record last, status 0, and every event published before it in the
// event log, the writer's last batch included.
TEST(Daemon, SigtermStopsLikeSigintAndTheEventLogKeepsTheLastBatch) {
  TempDir log_dir;
  const std::string log_path = log_dir.file("replay");
  FedDaemon daemon(-1, "", "[replay]\npath = \"" + log_path + "\"\n");
  std::unique_ptr<WsClient> subscriber = daemon.subscribe();
  constexpr int kEvents = 3000;
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(daemon.translator->send_frame(event_json(i)));
  // Published: the subscriber has them all.
  ASSERT_EQ(read_until(*subscriber, kEvents - 1).size(), std::size_t(kEvents));
  ASSERT_TRUE(daemon.process->signal_when_waiting(SIGTERM));
  const Outcome o = daemon.process->finish();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.ends_with(" INFO tarnwheel_server: SIGTERM received, shutting down\n")) << o.out;
  EXPECT_EQ(o.out.find("SIGINT"), std::string::npos);

  auto log = tarnwheel::replay::EventLog::open(tarnwheel::replay::ReplayOptions{log_path});
  ASSERT_TRUE(log.ok()) << log.error().message;
  auto stats = (*log)->stats();
  ASSERT_TRUE(stats.ok());
  ASSERT_TRUE(stats->last.has_value());
  EXPECT_EQ(stats->last->run_max, kEvents - 1) << "the newest events published were not logged";
  EXPECT_GT(stats->events, std::uint64_t(kEvents));  // and the probes before them
}

// Translator input that the log quotes must not forge lines, style the terminal or flood
// the log: the value is escaped, clipped, and its records are rate-limited per connection
// with a count of those held back.
TEST(Daemon, UndecodableFramesCannotForgeOrFloodTheLog) {
  FedDaemon daemon;
  const auto bad = [](const std::string& kind) { return R"({"did":"did:plc:fed","time_us":1,"kind":")" + kind + "\"}"; };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon.translator->send_frame(
      bad(R"(x\n2025-01-31T14:05:09.123456Z  INFO tarnwheel_server: forged\u001b[2J)")));
  ASSERT_TRUE(daemon.translator->send_frame(bad(std::string(4'000'000, 'A'))));
  constexpr int kBurst = 500;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(daemon.translator->send_frame(bad("nope")));
  daemon.translator = nullptr;  // the connection ends: what was held back is counted
  EXPECT_TRUE(tarnwheel::testing::wait_until(
      [&] { return daemon.process->output().find("translator IPC closed cleanly") != std::string::npos; }));
  ASSERT_TRUE(daemon.process->interrupt_when_waiting());
  const Outcome o = daemon.process->finish();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(o.status, 0) << o.err;

  EXPECT_LT(o.out.size(), 64u * 1024) << "the 4 MB value reached the log";
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.size() > 27 && line[4] == '-' && line[26] == 'Z') << line;
    if (line.find("forged") != std::string::npos) {
      EXPECT_NE(line.find("failed to deserialise event from IPC err=unknown variant `x\\n2025-"), std::string::npos)
          << line;
      EXPECT_NE(line.find("forged\\u{1b}[2J`"), std::string::npos) << line;
    }
    if (line.find("AAAA") != std::string::npos) {
      EXPECT_LT(line.size(), 600u) << line.substr(0, 200);
      EXPECT_NE(line.find("\xE2\x80\xA6 [cut, "), std::string::npos) << line.substr(0, 200);
    }
  }
  const UndecodableCount count = count_undecodable(o.out);
  EXPECT_EQ(count.written + count.suppressed, std::size_t(kBurst + 2)) << o.out;
  EXPECT_LE(count.written, 10 * (1 + std::size_t(seconds))) << o.out;
}

// The lines of a text log that carry `message`.
std::vector<std::string> records_of(const std::string& log, const std::string& message) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + message) != std::string::npos) found.push_back(line);
  return found;
}

// The text of `line` after its time stamp and level (the target, the message and fields).
std::string after_level(const std::string& line) {
  const std::size_t at = line.find("tarnwheel_server");
  return at == std::string::npos ? line : line.substr(at);
}

// The families a Prometheus exposition names in its TYPE lines.
std::set<std::string> families_of(const std::string& exposition) {
  std::set<std::string> names;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("# TYPE ")) names.insert(line.substr(7, line.find(' ', 7) - 7));
  return names;
}

// One session of a client that asks for two accounts, read until it has seen an event,
// then the client gone; and two requests the listener refuses.
struct SessionAndRefusals {
  unsigned short client_port = 0;  // the subscriber's own port, as the daemon sees it
  std::string not_found, bad_request;  // the two refusals' responses
  unsigned bad_query_status = 0;         // and a query's: status, body, key named
  std::string bad_query_body, bad_query_key;

  explicit SessionAndRefusals(FedDaemon& daemon) {
    {
      auto client = daemon.subscribe("/subscribe?wantedDids=did:plc:other,did:plc:fed");
      client_port = client->stream().next_layer().local_endpoint().port();
    }  // the client goes away without a word, as most do
    not_found = tarnwheel::testing::http_get(daemon.port, "/nope");
    bad_request = tarnwheel::testing::http_get(daemon.port, "/subscribe");  // no upgrade
    tarnwheel::testing::RawClient client(daemon.port);
    auto res = client.roundtrip(tarnwheel::testing::upgrade_request("/subscribe?wantedDids=did:plc:fed&cursor=abc"));
    bad_query_status = res.result_int();
    bad_query_body = res.body();
    bad_query_key = std::string(res["Tarnwheel-Refused-Key"]);
  }
};

// The subscriber log, on request: a session's start and end records carry the same
// message and fields as ever, followed by the peer, what it asked for and how it went;
// every request the listener refuses gets a record with the peer, path and status, and a
// client refused as fast as it can ask gets at most ten of them a second.
TEST(Daemon, SubscriberLogNamesPeersSessionsAndRefusals) {
  FedDaemon daemon(-1, "subscribers = true\n");
  const SessionAndRefusals s(daemon);
  ASSERT_TRUE(s.not_found.starts_with("HTTP/1.1 404")) << s.not_found;
  ASSERT_TRUE(s.bad_request.starts_with("HTTP/1.1 4")) << s.bad_request;
  constexpr int kBurst = 200;
  const auto burst_started = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i) tarnwheel::testing::http_get(daemon.port, "/flood");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - burst_started).count();
  // Those held back are counted in the record that comes with the first refusal after
  // their second: refused again until it is there.
  EXPECT_TRUE(tarnwheel::testing::wait_until([&] {
    tarnwheel::testing::http_get(daemon.port, "/later");
    return daemon.process->output().find("records suppressed") != std::string::npos;
  }));
  ASSERT_TRUE(tarnwheel::testing::wait_until([&] {
    return daemon.process->output().find("subscriber disconnected") != std::string::npos;
  }));
  ASSERT_TRUE(daemon.process->interrupt_when_waiting());
  const Outcome o = daemon.process->finish();
  EXPECT_EQ(o.status, 0) << o.err;

  const std::string peer = "peer=127.0.0.1:" + std::to_string(s.client_port);
  const auto started = records_of(o.out, "subscriber connected");
  ASSERT_EQ(started.size(), 1u) << o.out;
  EXPECT_EQ(after_level(started[0]), "tarnwheel_server::ws_server: subscriber connected compress=false " + peer +
                                         " collections=\"\" dids=\"did:plc:fed,did:plc:other\"")
      << started[0];
  const auto ended = records_of(o.out, "subscriber disconnected");
  ASSERT_EQ(ended.size(), 1u) << o.out;
  const std::regex end_fields("tarnwheel_server::ws_server: subscriber disconnected reason=\"send_error\" " + peer +
                              " duration_ms=[0-9]+ events=[1-9][0-9]* bytes=[1-9][0-9]* lagged=0 err=.+");
  EXPECT_TRUE(std::regex_match(after_level(ended[0]), end_fields)) << ended[0];

  const auto refused = records_of(o.out, "request refused");
  const auto refusal = [&](const std::string& path) {
    for (const auto& line : refused)
      if (line.find(" path=\"" + path + "\" ") != std::string::npos) return after_level(line);
    return std::string("(none for " + path + ")");
  };
  EXPECT_TRUE(std::regex_match(refusal("/nope"),
                               std::regex("tarnwheel_server::ws_server: request refused peer=127\\.0\\.0\\.1:[0-9]+ "
                                          "method=\"GET\" path=\"/nope\" status=404 reason=\"Not Found\"")))
      << refusal("/nope");
  EXPECT_TRUE(std::regex_search(refusal("/subscribe"), std::regex(" status=4[0-9][0-9] reason=.+")))
      << refusal("/subscribe");
  // A refused query: the query as sent, and the key its reason is about.
  bool query_refusal = false;
  for (const auto& line : refused)
    query_refusal = query_refusal ||
                    std::regex_match(after_level(line),
                                     std::regex("tarnwheel_server::ws_server: request refused peer=127\\.0\\.0\\.1:[0-9]+ "
                                                "method=\"GET\" path=\"/subscribe\" query=\"wantedDids=did:plc:fed&cursor=abc\" "
                                                "status=400 key=\"cursor\" reason=\"Failed to deserialize query string: "
                                                "invalid digit found in string\""));
  EXPECT_TRUE(query_refusal) << o.out;
  std::size_t flood_written = 0, suppressed = 0;
  for (const auto& line : refused) flood_written += line.find(" path=\"/flood\" ") != std::string::npos;
  for (const auto& line : records_of(o.out, "requests refused, records suppressed"))
    suppressed += std::stoul(line.substr(line.find("suppressed=") + 11));
  EXPECT_GT(flood_written, 0u);
  EXPECT_LE(flood_written, 10 * (1 + std::size_t(seconds)) + 2) << o.out;
  EXPECT_GE(flood_written + suppressed, std::size_t(kBurst)) << o.out;
}

// With none of the opt-in switches, the same session and refusals leave exactly the
// records they always did, /metrics shows only the daemon's own families, and /dictionary
// is a path like any other the listener does not know.
TEST(Daemon, OptInSwitchesOffLeaveRecordsMetricsAndRoutesAsBefore) {
  FedDaemon daemon;
  const SessionAndRefusals s(daemon);
  ASSERT_TRUE(s.not_found.starts_with("HTTP/1.1 404")) << s.not_found;
  EXPECT_EQ(s.bad_query_status, 400u);
  EXPECT_EQ(s.bad_query_body, "Failed to deserialize query string: invalid digit found in string");
  EXPECT_EQ(s.bad_query_key, "");
  const std::string dictionary = tarnwheel::testing::http_get(daemon.port, "/dictionary");
  EXPECT_TRUE(dictionary.starts_with("HTTP/1.1 404")) << dictionary.substr(0, 200);
  EXPECT_EQ(dictionary.find("Tarnwheel-Dictionary-Id"), std::string::npos);
  const std::set<std::string> specified = {"tarnwheel_server_events_sent_total",
                                           "tarnwheel_server_bytes_sent_total",
                                           "tarnwheel_server_subscribers_connected",
                                           "tarnwheel_server_subscribers_total",
                                           "tarnwheel_server_subscriber_dropouts_total",
                                           "tarnwheel_server_subscriber_events_lagged_total",
                                           "tarnwheel_server_translator_connected"};
  const std::set<std::string> shown = families_of(tarnwheel::testing::http_get(daemon.port, "/metrics"));
  for (const auto& name : shown) EXPECT_TRUE(specified.contains(name)) << name << " is not one of the seven";
  ASSERT_TRUE(tarnwheel::testing::wait_until([&] {
    return daemon.process->output().find("subscriber disconnected") != std::string::npos;
  }));
  ASSERT_TRUE(daemon.process->interrupt_when_waiting());
  const Outcome o = daemon.process->finish();
  EXPECT_EQ(o.status, 0) << o.err;
  const auto started = records_of(o.out, "subscriber connected");
  ASSERT_EQ(started.size(), 1u) << o.out;
  EXPECT_EQ(after_level(started[0]), "tarnwheel_server::ws_server: subscriber connected compress=false");
  const auto ended = records_of(o.out, "subscriber disconnected");
  ASSERT_EQ(ended.size(), 1u) << o.out;
  EXPECT_EQ(after_level(ended[0]), "tarnwheel_server::ws_server: subscriber disconnected reason=\"send_error\"");
  EXPECT_TRUE(records_of(o.out, "request refused").empty()) << o.out;
}

// The extended metrics, on request: what the translator sent (decoded or not), what the
// hub holds against its bounds, the build and the start time, read at each scrape.
TEST(Daemon, ExtendedMetricsShowWhatFlowsIn) {
  const auto before = std::chrono::system_clock::now();
  FedDaemon daemon(-1, "", "extended = true\n", "hub_max_bytes = 1000000\n");
  auto client = daemon.subscribe();  // holds the hub's events while it is connected
  constexpr int kEvents = 25;
  for (int i = 1; i <= kEvents; ++i) ASSERT_TRUE(daemon.translator->send_frame(event_json(i)));
  ASSERT_TRUE(daemon.translator->send_frame("{\"not\":\"an event\"}"));
  EXPECT_EQ(read_until(*client, kEvents).size(), std::size_t(kEvents));
  const auto value = [](const std::string& text, const std::string& series) -> double {
    const std::size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + series.size() + 2);
  };
  std::string text;
  // The undecodable frame came after the last event the client read, so it may be a
  // moment behind it.
  EXPECT_TRUE(tarnwheel::testing::wait_until([&] {
    text = tarnwheel::testing::http_get(daemon.port, "/metrics");
    return value(text, "tarnwheel_server_events_undecodable_total") == 1;
  })) << text;
  const double received = value(text, "tarnwheel_server_events_received_total");
  EXPECT_GE(received, kEvents + 1) << text;  // and the probes of subscribe()
  EXPECT_GE(value(text, "tarnwheel_server_hub_events"), 1) << text;
  EXPECT_LE(value(text, "tarnwheel_server_hub_events"), value(text, "tarnwheel_server_hub_capacity_events")) << text;
  EXPECT_GT(value(text, "tarnwheel_server_hub_bytes"), 0) << text;
  EXPECT_EQ(value(text, "tarnwheel_server_hub_max_bytes"), 1000000) << text;
  EXPECT_EQ(value(text, "tarnwheel_server_build_info{version=\"" TARNWHEEL_VERSION "\"}"), 1) << text;
  const double started = value(text, "tarnwheel_server_start_time_seconds");
  const double earliest = double(std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_GE(started, earliest - 1) << text;
  EXPECT_LE(started, earliest + 120) << text;
  for (const char* type : {"# TYPE tarnwheel_server_events_received_total counter",
                                 "# TYPE tarnwheel_server_hub_events gauge",
                                 "# TYPE tarnwheel_server_build_info gauge"})
    EXPECT_NE(text.find(type), std::string::npos) << type;
}

// The dictionary, on request: GET /dictionary answers the bytes compressed messages are
// made with, named by their ID in a header and the entity tag, checked again each time
// (an upgrade may bring another); /dictionary/{ID} is the same bytes for a year; a client
// that holds them gets a 304 without a body; another ID is not found.
TEST(Daemon, ServesTheBuiltInDictionary) {
  const std::string bytes = tarnwheel::testing::read_file(TARNWHEEL_SOURCE_DIR "/server/data/tarnwheel.dict");
  ASSERT_FALSE(bytes.empty());
  FedDaemon daemon(-1, "", "", "serve_dictionary = true\n");
  tarnwheel::testing::RawClient client(daemon.port);
  auto latest = client.roundtrip(tarnwheel::testing::simple_request("GET", "/dictionary"));
  EXPECT_EQ(latest.result_int(), 200u);
  EXPECT_TRUE(latest.body() == bytes) << "the body is not server/data/tarnwheel.dict";
  const std::string id(latest["Tarnwheel-Dictionary-Id"]);
  ASSERT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]*"))) << id;
  EXPECT_EQ(std::string(latest[boost::beast::http::field::etag]), "\"" + id + "\"");
  EXPECT_EQ(std::string(latest[boost::beast::http::field::cache_control]), "no-cache");
  EXPECT_EQ(std::string(latest[boost::beast::http::field::content_type]), "application/octet-stream");

  auto named = client.roundtrip(tarnwheel::testing::simple_request("GET", "/dictionary/" + id));
  EXPECT_EQ(named.result_int(), 200u);
  EXPECT_TRUE(named.body() == bytes);
  EXPECT_EQ(std::string(named[boost::beast::http::field::cache_control]), "public, max-age=31536000, immutable");
  EXPECT_EQ(std::string(named["Tarnwheel-Dictionary-Id"]), id);

  // Repeated If-None-Match lines are one list.
  const std::string tag = "\"" + id + "\"";
  for (const std::string& held : {"If-None-Match: " + tag, "If-None-Match: W/\"1\", " + tag, std::string("If-None-Match: *"),
                                  "If-None-Match: \"1\"\r\nIf-None-Match: " + tag,
                                  "If-None-Match: W/\"1\", \"2\"\r\nX-Other: 1\r\nIf-None-Match: W/" + tag}) {
    SCOPED_TRACE(held);
    auto unchanged = client.roundtrip(tarnwheel::testing::simple_request("GET", "/dictionary", held + "\r\n"));
    EXPECT_EQ(unchanged.result_int(), 304u);
    EXPECT_TRUE(unchanged.body().empty());
    EXPECT_EQ(std::string(unchanged[boost::beast::http::field::etag]), tag);
  }
  for (const std::string& held : {std::string("If-None-Match: \"1\""), std::string("If-None-Match: \"1\"\r\nIf-None-Match: \"2\"")}) {
    SCOPED_TRACE(held);
    auto other_held = client.roundtrip(tarnwheel::testing::simple_request("GET", "/dictionary", held + "\r\n"));
    EXPECT_EQ(other_held.result_int(), 200u);
    EXPECT_TRUE(other_held.body() == bytes);
  }
  EXPECT_EQ(client.roundtrip(tarnwheel::testing::simple_request("GET", "/dictionary/1")).result_int(), 404u);
  EXPECT_EQ(client.roundtrip(tarnwheel::testing::simple_request("GET", "/dictionaryx")).result_int(), 404u);
  EXPECT_EQ(client.roundtrip(tarnwheel::testing::simple_request("POST", "/dictionary", "Content-Length: 0\r\n"))
                .result_int(),
            405u);
}

}  // namespace fed

namespace fed {

// A daemon with an event log and subscriber messages on, and the identity events the two
// tests below send it: event i is about did:plc:0 when i is even, did:plc:1 when odd, and
// stamped `base` + i.
// The hub holds more than a test's whole burst (20,000 events), so the log writer can never
// be lapped: intake goes on without a writer that has not moved for 100 ms (a slow disk, a
// loaded machine), and a ring smaller than the burst would then leave a gap in the log.
struct LoggedChannelDaemon {
  TempDir log_dir;
  FedDaemon daemon{-1, "", "[replay]\npath = \"" + log_dir.file("replay") + "\"\n",
                   "subscriber_messages = true\nper_subscriber_buffer = 32768\n"};
  const std::int64_t base =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  std::string event(int i) const {
    return R"({"did":"did:plc:)" + std::to_string(i % 2) + R"(","time_us":)" + std::to_string(base + i) +
           R"(,"kind":"identity"})";
  }
};

// With subscriber messages on, a filter message sent while the session replays the event
// log applies to the rest of the replay: every event before the change matches the old
// filter, every one after it the new, none repeated or skipped through the hand-over to
// live events.
TEST(Daemon, FilterChangeDuringReplayAppliesToTheRestOfIt) {
  LoggedChannelDaemon fed;
  FedDaemon& daemon = fed.daemon;
  const std::int64_t base = fed.base;
  const auto event = [&](int i) { return fed.event(i); };
  std::unique_ptr<WsClient> live = daemon.subscribe();
  constexpr int N = 20000;  // some 300 turns of replay
  for (int i = 0; i < N; ++i) ASSERT_TRUE(daemon.translator->send_frame(event(i)));
  ASSERT_EQ(read_until(*live, base + N - 1).size(), std::size_t{N});
  WsClient replaying(daemon.port, "/subscribe?wantedDids=did:plc:0&cursor=" + std::to_string(base));
  replaying.stream().write(boost::asio::buffer(std::string(R"({"wantedDids":["did:plc:1"]})")));
  for (int i = N; i < N + 10; ++i) ASSERT_TRUE(daemon.translator->send_frame(event(i)));
  const std::vector<std::int64_t> got = read_until(replaying, base + N + 9);
  // The change took effect just before the first odd event received, or before the even
  // one preceding it if that one was not sent: every even event before the cut, every odd
  // one from it.
  const auto first_odd = std::find_if(got.begin(), got.end(), [&](std::int64_t t) { return (t - base) % 2 == 1; });
  ASSERT_NE(first_odd, got.end());
  const bool even_before_sent = first_odd != got.begin() && *(first_odd - 1) == *first_odd - 1;
  const std::int64_t cut = *first_odd - base - (even_before_sent ? 0 : 1);
  std::vector<std::int64_t> expected;
  for (int i = 0; i < N + 10; ++i)
    if ((i < cut) == (i % 2 == 0)) expected.push_back(base + i);
  const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  EXPECT_EQ(got, expected) << "cut at event " << cut << "; first difference at message " << (at - got.begin())
                           << ": got event " << (at == got.end() ? -1 : *at - base) << " of " << got.size()
                           << ", expected " << expected.size();
  EXPECT_LT(cut, N / 2) << "the change came at the end of the replay, not during it";
}

// requireHello with a cursor: nothing is sent before the hello (the query's filter would
// let the even events through), then the replay runs from the cursor under the hello's
// filter and hands over to live events.
TEST(Daemon, HelloWithACursorReplaysUnderTheHellosFilter) {
  LoggedChannelDaemon fed;
  FedDaemon& daemon = fed.daemon;
  const std::int64_t base = fed.base;
  const auto event = [&](int i) { return fed.event(i); };
  std::unique_ptr<WsClient> live = daemon.subscribe();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(daemon.translator->send_frame(event(i)));
  ASSERT_EQ(read_until(*live, base + 199).size(), std::size_t{200});
  WsClient greeting(daemon.port, "/subscribe?requireHello=true&wantedDids=did:plc:0&cursor=" + std::to_string(base));
  for (int i = 200; i < 210; ++i) ASSERT_TRUE(daemon.translator->send_frame(event(i)));  // before the hello
  greeting.stream().write(boost::asio::buffer(std::string(R"({"wantedDids":["did:plc:1"]})")));
  for (int i = 210; i < 220; ++i) ASSERT_TRUE(daemon.translator->send_frame(event(i)));
  std::vector<std::int64_t> odd;
  for (int i = 1; i < 220; i += 2) odd.push_back(base + i);
  EXPECT_EQ(read_until(greeting, base + 219), odd);
}

}  // namespace fed
