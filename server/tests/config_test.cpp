// config_test.cpp -- loading the configuration file: defaults, mapping rules and the
// exact error reports.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"
#include "temp_dir.hpp"

namespace tarnwheel {
namespace {

using testing::TempDir;

// The file ends inside [server], so keys that tests append to it land in that table.
constexpr const char* kMinimal = "[server]\nipc_socket_path = \"/run/t.sock\"\nws_bind = \"0.0.0.0:9001\"\n";

// Each field's default equals the loader's own default, so a case names only what it changes, and
// every other field is still checked against that default.
struct LoadCase {
  const char* name;
  std::string toml;
  // Checks on a successful load; unused when `reason` is set.
  std::uint64_t max_subscribers = 100;
  std::uint64_t per_subscriber_buffer = 4096;
  std::uint64_t hub_max_bytes = 1ull << 30;
  const char* bind = "127.0.0.1:9002";
  const char* level = "info";
  const char* format = "pretty";
  bool subscriber_messages = false;
  std::uint64_t hello_timeout_seconds = 10;
  // When `reason` is set, loading must fail and this text must equal the last line of the single
  // cause.
  const char* reason = nullptr;  // last line of the cause when loading must fail
};

TEST(LoadConfig, MapsDocumentsAndRefusesBadOnes) {
  const std::string m = kMinimal;
  // Among these cases, `format = "JSON"` and an empty level are kept verbatim rather than refused,
  // and keys the schema does not know, at any depth, are passed over. Values the checker warns
  // about, such as `max_subscribers = 0`, still load.
  const LoadCase cases[] = {
      {.name = "smallest file takes every default", .toml = m},
      {.name = "metrics table without bind", .toml = m + "[server.metrics]\n"},
      {.name = "inline metrics table", .toml = "[server]\nipc_socket_path = \"a\"\nws_bind = \"b:1\"\nmetrics = { bind = \"[::1]:1\" }\n",
       .bind = "[::1]:1"},
      {.name = "unknown keys at every level",
       .toml = "colour = 1\n[extra]\nx = [1, {a = 2}]\n[logging]\nlevel = \"debug\"\nstyle = true\n" + m +
               "max_subscribers = 0\nper_subscriber_buffer = 9223372036854775807\nhub_max_bytes = 0\nextra = \"x\"\n"
               "[server.metrics]\nbind = \"127.0.0.1:1\"\nport = -4\n",
       .max_subscribers = 0, .per_subscriber_buffer = 9223372036854775807ull, .hub_max_bytes = 0, .bind = "127.0.0.1:1", .level = "debug"},
      {.name = "format comparison is exact", .toml = "[logging]\nformat = \"JSON\"\nlevel = \"\"\n" + m, .level = "",
       .format = "JSON"},
      {.name = "dotted keys", .toml = "server.ipc_socket_path = \"a\"\nserver.ws_bind = \"b:1\"\nserver.metrics.bind = \"c:2\"\n",
       .bind = "c:2"},
      {.name = "subscriber messages on, a hello wait of its own",
       .toml = m + "subscriber_messages = true\nhello_timeout_seconds = 3\n",
       .subscriber_messages = true, .hello_timeout_seconds = 3},
      {.name = "no hello wait at all", .toml = m + "hello_timeout_seconds = 0\n",
       .reason = "invalid value: integer `0`, expected a positive integer"},
      {.name = "switch given as text", .toml = m + "subscriber_messages = \"yes\"\n",
       .reason = "invalid type: string \"yes\", expected a boolean"},
      {.name = "empty file", .toml = "", .reason = "missing field `server`"},
      {.name = "missing ws_bind", .toml = "[server]\nipc_socket_path = \"a\"\n", .reason = "missing field `ws_bind`"},
      {.name = "negative integer", .toml = m + "max_subscribers = -1\n", .reason = "invalid value: integer `-1`, expected u64"},
      {.name = "string for integer", .toml = m + "max_subscribers = \"10\"\n",
       .reason = "invalid type: string \"10\", expected u64"},
      {.name = "float for integer", .toml = m + "per_subscriber_buffer = 1.0\n",
       .reason = "invalid type: floating point `1.0`, expected u64"},
      {.name = "boolean for integer", .toml = m + "per_subscriber_buffer = true\n",
       .reason = "invalid type: boolean `true`, expected u64"},
      {.name = "negative byte bound", .toml = m + "hub_max_bytes = -1\n",
       .reason = "invalid value: integer `-1`, expected u64"},
      {.name = "text for a switch", .toml = m + "serve_dictionary = \"yes\"\n",
       .reason = "invalid type: string \"yes\", expected a boolean"},
      {.name = "integer for text", .toml = "[server]\nipc_socket_path = \"a\"\nws_bind = 9001\n",
       .reason = "invalid type: integer `9001`, expected a string"},
      {.name = "text for table", .toml = "logging = \"debug\"\n" + m,
       .reason = "invalid type: string \"debug\", expected struct Logging"},
      {.name = "duplicate key", .toml = "[logging]\nlevel = \"a\"\nlevel = \"b\"\n" + m, .reason = "duplicate field `level`"},
      {.name = "metrics given twice", .toml = m + "metrics = { bind = \"a:1\" }\n[server.metrics]\nbind = \"b:1\"\n",
       .reason = "duplicate field `metrics`"},
      // Quoted keys are the same keys; the name is read from the document.
      {.name = "duplicate quoted key", .toml = m + "\"ws_b\\u0069nd\" = \"x:1\"\n",
       .reason = "duplicate field `ws_bind`"},
      {.name = "duplicate literal key", .toml = m + "[server.metrics]\nbind = \"a:1\"\n'bind' = \"b:1\"\n",
       .reason = "duplicate field `bind`"},
      {.name = "duplicate quoted table", .toml = m + "[\"server\"]\n", .reason = "duplicate field `server`"},
      // A table that is not ours: the key is not one of our fields there.
      {.name = "duplicate key elsewhere", .toml = m + "[other]\nlevel = 1\nlevel = 2\n",
       .reason = "Error while parsing key-value pair: cannot redefine existing integer 'level'"},
      {.name = "integer beyond 64 bits", .toml = m + "max_subscribers = 99999999999999999999\n",
       .reason = "Error while parsing decimal integer: '99999999999999999999' is not representable in 64 bits"},
  };
  // One directory serves all cases; each case rewrites `c.toml`.
  TempDir dir;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("c.toml", c.toml);
    Result<Config> r = load_config(path);
    // On failure, the message names the path and exactly one cause is expected.
    if (c.reason) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "load config from " + path);
      ASSERT_EQ(r.error().causes.size(), 1u);
      const std::string& cause = r.error().causes[0];
      EXPECT_TRUE(cause.starts_with("TOML parse error at line ")) << cause;
      // `rfind` finds the last newline; if there were none, npos + 1 wraps to 0 and the whole
      // cause would be compared.
      EXPECT_EQ(cause.substr(cause.rfind('\n') + 1), c.reason) << cause;
      continue;
    }
    // `causes[0]` is streamed only when the assertion fails, that is, when `r` holds an error.
    ASSERT_TRUE(r.ok()) << r.error().causes[0];
    EXPECT_EQ(r->server.max_subscribers, c.max_subscribers);
    EXPECT_EQ(r->server.per_subscriber_buffer, c.per_subscriber_buffer);
    EXPECT_EQ(r->server.hub_max_bytes, c.hub_max_bytes);
    EXPECT_EQ(r->server.metrics.bind, c.bind);
    EXPECT_EQ(r->logging.level, c.level);
    EXPECT_EQ(r->logging.format, c.format);
    EXPECT_EQ(r->server.subscriber_messages, c.subscriber_messages);
    EXPECT_EQ(r->server.hello_timeout_seconds, c.hello_timeout_seconds);
  }
}

// What can never work is refused when the file is loaded, naming the key and why, instead
// of surfacing later as a task that fails (and is restarted for ever) or a translator
// client that retries for ever: a listen address without a port, two listeners on one
// address, a socket path no socket can have, an event log larger than can be mapped.
TEST(LoadConfig, RefusesValuesThatCanNeverWork) {
  const auto server = [](const std::string& socket, const std::string& ws, const std::string& metrics) {
    return "[server]\nipc_socket_path = \"" + socket + "\"\nws_bind = \"" + ws + "\"\n[server.metrics]\nbind = \"" +
           metrics + "\"\n";
  };
  const std::string ok_socket = "/run/t.sock";
  // "/" plus 106 bytes makes 107, the longest path accepted; adding one more "s" makes 108, which
  // is refused.
  const std::string long_socket = "/" + std::string(106, 's');  // 107 bytes: the most there is room for
  // Every refused listen address ends with this hint.
  const std::string listen_hint = "; write host:port, for instance \"127.0.0.1:9001\", with a port from 0 to 65535";
  TempDir dir;
  // The prefix ends at `max_bytes = `, so each case appends only the number. 4398046511104 is 2^42
  // (4 TiB) and passes, 4398046511105 is one byte over, and 70368744177664 is 2^46.
  const std::string replay = "[replay]\npath = \"" + dir.path + "/log\"\nmax_bytes = ";
  const struct {
    std::string toml;
    std::string reason;  // "" when the file loads
  } cases[] = {
      {server(ok_socket, "127.0.0.1", "127.0.0.1:9002"),
       "invalid value: `ws_bind` = \"127.0.0.1\" is not a listen address (invalid socket address)" + listen_hint},
      {server(ok_socket, "127.0.0.1:9001", "localhost:65536"),
       "invalid value: `bind` = \"localhost:65536\" is not a listen address (invalid port value)" + listen_hint},
      {server(ok_socket, "127.0.0.1:9001", "127.0.0.1:"),
       "invalid value: `bind` = \"127.0.0.1:\" is not a listen address (invalid port value)" + listen_hint},
      {server(ok_socket, "127.0.0.1:9001", "127.0.0.1:9001"),
       "invalid value: `bind` = \"127.0.0.1:9001\" and `ws_bind` = \"127.0.0.1:9001\" are one listen address; each "
       "listener needs its own"},
      {server(ok_socket, "0.0.0.0:9001", "127.0.0.1:9001"),
       "invalid value: `bind` = \"127.0.0.1:9001\" and `ws_bind` = \"0.0.0.0:9001\" are one listen address; each "
       "listener needs its own"},
      {server(ok_socket, "[::]:9001", "127.0.0.1:9001"),
       "invalid value: `bind` = \"127.0.0.1:9001\" and `ws_bind` = \"[::]:9001\" are one listen address; each "
       "listener needs its own"},
      {server(ok_socket, "Localhost:9001", "localhost:9001"),
       "invalid value: `bind` = \"localhost:9001\" and `ws_bind` = \"Localhost:9001\" are one listen address; each "
       "listener needs its own"},
      {server(ok_socket, "127.0.0.1:0", "127.0.0.1:0"), ""},       // port 0: any free port, twice
      {server(ok_socket, "127.0.0.1:9001", "127.0.0.2:9001"), ""},  // two addresses
      {server(ok_socket, "[::1]:9001", "127.0.0.1:9001"), ""},      // two families
      {server(ok_socket, "localhost:9001", "127.0.0.1:9001"), ""},  // names are resolved only by a check
      {server("", "127.0.0.1:9001", "127.0.0.1:9002"),
       "invalid value: `ipc_socket_path` is empty; it names the Unix-domain socket the translator listens on"},
      {server(long_socket + "s", "127.0.0.1:9001", "127.0.0.1:9002"),
       "invalid value: `ipc_socket_path` is 108 bytes long; a Unix-domain socket path holds at most 107"},
      {server("/run/t\\u0000x.sock", "127.0.0.1:9001", "127.0.0.1:9002"),
       "invalid value: `ipc_socket_path` holds a NUL byte, which a socket path cannot hold (only a Linux abstract "
       "name starts with one)"},
      {server(long_socket, "127.0.0.1:9001", "127.0.0.1:9002"), ""},
      {server("\\u0000tarnwheel-abstract", "127.0.0.1:9001", "127.0.0.1:9002"), ""},
      {server(ok_socket, "127.0.0.1:9001", "127.0.0.1:9002") + replay + "70368744177664\n",
       "invalid value: `max_bytes` = 70368744177664 is above 4398046511104 (4 TiB), the most the event log indexes "
       "in memory"},
      {server(ok_socket, "127.0.0.1:9001", "127.0.0.1:9002") + replay + "4398046511105\n",
       "invalid value: `max_bytes` = 4398046511105 is above 4398046511104 (4 TiB), the most the event log indexes "
       "in memory"},
      {server(ok_socket, "127.0.0.1:9001", "127.0.0.1:9002") + replay + "4398046511104\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    Result<Config> r = load_config(dir.write("c.toml", c.toml));
    if (c.reason.empty()) {
      // The cause is streamed only when loading failed, so it exists whenever it is read.
      EXPECT_TRUE(r.ok()) << r.error().causes[0];
      continue;
    }
    ASSERT_FALSE(r.ok());
    const std::string& cause = r.error().causes[0];
    EXPECT_TRUE(cause.starts_with("TOML parse error at line ")) << cause;
    EXPECT_EQ(cause.substr(cause.rfind('\n') + 1), c.reason) << cause;
  }
  // The report points at the second listener's value.
  Result<Config> r = load_config(dir.write("c.toml", server(ok_socket, "127.0.0.1:9001", "127.0.0.1:9001")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().causes[0].starts_with("TOML parse error at line 5, column 8\n  |\n5 | bind = \"127.0.0.1:9001\"\n"
                                              "  |        ^^^^^^^^^^^^^^^^\n"))
      << r.error().causes[0];
}

// For a check of the file, loading notes what it lets pass: unknown keys and tables (with
// the known name they are likely a slip of) and keyword values outside their words. A
// normal load ignores them without a word.
TEST(LoadConfig, NotesUnknownKeysAndDoubtfulKeywords) {
  // The trailing numbers give each line's position in the document and are matched against the
  // line numbers of the notes.
  const std::string doc =
      "colour = 1\n"                                               // 1
      "[logging]\n"                                                // 2
      "format = \"JSON\"\n"                                        // 3
      "Level = \"debug\"\n"                                        // 4
      "[server]\n"                                                 // 5
      "ipc_socket_path = \"/run/t.sock\"\n"                        // 6
      "ws_bind = \"0.0.0.0:9001\"\n"                               // 7
      "max_subscriber = 5\n"                                       // 8
      "metrics = { bind = \"127.0.0.1:9002\", port = 1 }\n"        // 9
      "[reply]\n"                                                  // 10
      "path = \"/x\"\n"                                            // 11
      "[server.extra]\n"                                           // 12
      "\"odd key\" = 2\n";                                         // 13
  std::vector<ConfigNote> notes;
  // The text is loaded directly under the name `c.toml`; passing a notes vector asks for what a
  // check reports.
  Result<Config> r = load_config("c.toml", doc, &notes);
  ASSERT_TRUE(r.ok()) << r.error().causes[0];
  const std::vector<std::pair<std::size_t, std::string>> expected = {
      {1, "unknown key `colour` at the top level, ignored"},
      {3, "`format` = \"JSON\" is none of \"pretty\", \"json\" (compared exactly), so it means the text format"},
      {4, "unknown key `Level` in [logging], ignored (did you mean `level`?)"},
      {8, "unknown key `max_subscriber` in [server], ignored (did you mean `max_subscribers`?)"},
      {9, "unknown key `port` in [server.metrics], ignored"},
      {10, "unknown table [reply], ignored (did you mean [replay]?)"},
      {12, "unknown table [server.extra], ignored"},
  };
  std::vector<std::pair<std::size_t, std::string>> got;
  // The notes are compared as ordered (line, text) pairs, so their order matters too.
  for (const ConfigNote& n : notes) got.emplace_back(n.line, n.text);
  EXPECT_EQ(got, expected);
  // Without anything unknown, nothing is noted.
  notes.clear();
  // The minimal document, passed as text, produces no note.
  ASSERT_TRUE(load_config("c.toml", kMinimal, &notes).ok());
  EXPECT_TRUE(notes.empty());
}

// The configuration in effect is printed with every key of the schema, defaults filled in,
// as TOML that loads back to the same values.
TEST(LoadConfig, EffectiveConfigurationListsEveryKey) {
  TempDir dir;
  // The C++ `\\\"` becomes TOML's `\"`, so the stored path ends in `l"og` and must be printed
  // escaped again.
  const std::string doc = "[logging]\nsubscribers = true\n" + std::string(kMinimal) +
                          "max_subscribers = 7\nserve_dictionary = true\n[server.metrics]\nextended = true\n"
                          "[replay]\npath = \"" + dir.path + "/l\\\"og\"\n";
  // An empty notes list proves that the three opt-in keys are known names.
  std::vector<ConfigNote> notes;  // every key is known to --check-config's list too
  Result<Config> r = load_config("c.toml", doc, &notes);
  ASSERT_TRUE(r.ok()) << r.error().causes[0];
  // `front()` is streamed only when the expectation fails, that is, when `notes` is not empty.
  EXPECT_TRUE(notes.empty()) << notes.front().text;
  const std::string text = effective_config(*r);
  // Tables and keys come out in a fixed order with defaults filled in: 1073741824 is 1 GiB, 86400
  // seconds is one day, and 10737418240 is 10 GiB.
  EXPECT_EQ(text,
            "[logging]\n"
            "level = \"info\"\n"
            "format = \"pretty\"\n"
            "subscribers = true\n"
            "config_warnings = false\n"
            "\n[server]\n"
            "ipc_socket_path = \"/run/t.sock\"\n"
            "ws_bind = \"0.0.0.0:9001\"\n"
            "max_subscribers = 7\n"
            "per_subscriber_buffer = 4096\n"
            "hub_max_bytes = 1073741824\n"
            "serve_dictionary = true\n"
            "subscriber_messages = false\n"
            "hello_timeout_seconds = 10\n"
            "\n[server.metrics]\n"
            "bind = \"127.0.0.1:9002\"\n"
            "extended = true\n"
            "\n[replay]\n"
            "path = \"" + dir.path + "/l\\\"og\"\n"
            "retention_seconds = 86400\n"
            "max_bytes = 10737418240\n"
            "on_damage = \"set_aside\"\n");
  // Loading the printed text and printing it again must give the same text, so the output is a
  // fixed point of load and print.
  Result<Config> again = load_config("again.toml", text);
  ASSERT_TRUE(again.ok()) << again.error().causes[0];
  EXPECT_EQ(effective_config(*again), text);
  // Reading the escaped path back yields a single quote character in it.
  EXPECT_EQ(again->replay->path, dir.path + "/l\"og");
  EXPECT_TRUE(again->logging.subscribers && again->server.serve_dictionary && again->server.metrics.extended);
  // The opt-in switches are off unless the file turns them on.
  Result<Config> minimal = load_config("m.toml", kMinimal);
  // `ASSERT_TRUE` guards the dereferences on the next line.
  ASSERT_TRUE(minimal.ok());
  EXPECT_FALSE(minimal->logging.subscribers || minimal->server.serve_dictionary || minimal->server.metrics.extended);
}

TEST(LoadConfig, MinimalFileKeepsItsValues) {
  TempDir dir;
  Result<Config> r = load_config(dir.write("c.toml", kMinimal));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->server.ipc_socket_path, "/run/t.sock");
  EXPECT_EQ(r->server.ws_bind, "0.0.0.0:9001");
}

// [replay]: absent means no event log; present, its directory is created and must be
// writable, and the two limits must be positive integers.
TEST(LoadConfig, ReplayTable) {
  TempDir dir;
  const std::string m = kMinimal;
  {
    // With no [replay] table there is no event log, and `replay` stays empty.
    Result<Config> r = load_config(dir.write("c.toml", m));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->replay.has_value());
  }
  {
    // None of `a`, `b` or `log` exists. Loading accepts the path and, as the check two lines below
    // shows, creates nothing.
    const std::string log_dir = dir.path + "/a/b/log";
    Result<Config> r = load_config(dir.write("c.toml", m + "[replay]\npath = \"" + log_dir + "\"\n"));
    ASSERT_TRUE(r.ok()) << r.error().causes[0];
    ASSERT_TRUE(r->replay.has_value());
    EXPECT_EQ(r->replay->path, log_dir);
    EXPECT_EQ(r->replay->retention_seconds, 86400u);
    // 10 << 30 is 10737418240, the default byte bound.
    EXPECT_EQ(r->replay->max_bytes, std::uint64_t{10} << 30);
    EXPECT_NE(::access(log_dir.c_str(), F_OK), 0) << "loading created the directory";
  }
  // A path that is a plain file, or that runs through one, fails with the system's "Not a
  // directory".
  const std::string file = dir.write("plain-file", "x");
  const std::string ok_path = "path = \"" + dir.path + "/log\"\n";
  // Here only the last line of the cause is compared; its position header is not checked.
  const struct {
    std::string table;
    std::string reason;
  } bad[] = {
      {"retention_seconds = 60\n", "missing field `path`"},
      {"path = 7\n", "invalid type: integer `7`, expected a path string"},
      {"path = \"" + file + "\"\n", "invalid value: \"" + file + "\" is not a writable directory (Not a directory)"},
      {"path = \"" + file + "/log\"\n",
       "invalid value: \"" + file + "/log\" is not a writable directory (Not a directory)"},
      {"path = \"\"\n", "invalid value: \"\" is not a writable directory (empty path)"},
      {ok_path + "retention_seconds = 0\n", "invalid value: integer `0`, expected a positive integer"},
      {ok_path + "max_bytes = -5\n", "invalid value: integer `-5`, expected u64"},
      {ok_path + "max_bytes = \"1G\"\n", "invalid type: string \"1G\", expected u64"},
      {ok_path + "path = \"/tmp\"\n", "duplicate field `path`"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.table);
    Result<Config> r = load_config(dir.write("c.toml", m + "[replay]\n" + c.table));
    ASSERT_FALSE(r.ok());
    const std::string& cause = r.error().causes[0];
    EXPECT_EQ(cause.substr(cause.rfind('\n') + 1), c.reason) << cause;
  }
  // A [replay] given as a plain value instead of a table is refused by its type.
  Result<Config> r = load_config(dir.write("c.toml", "replay = 1\n" + m));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().causes[0].ends_with("invalid type: integer `1`, expected struct Replay")) << r.error().causes[0];
}

TEST(LoadConfig, FleetTable) {
  TempDir dir;
  // The translator's socket key is kept apart so that reader documents can leave it out.
  const std::string server = "[server]\nws_bind = \"0.0.0.0:9001\"\n";
  const std::string translator = "ipc_socket_path = \"/run/t.sock\"\n";
  const std::string replay = "[replay]\npath = \"" + dir.path + "/log\"\n";
  {
    // A writer that gives only its role takes every other fleet default checked below.
    Result<Config> r = load_config(dir.write("c.toml", server + translator + replay + "[fleet]\nrole = \"writer\"\n"));
    ASSERT_TRUE(r.ok()) << r.error().causes[0];
    ASSERT_TRUE(r->fleet.has_value());
    EXPECT_FALSE(r->fleet->reader());
    EXPECT_EQ(r->fleet->redis, "127.0.0.1:6379");
    EXPECT_TRUE(r->fleet->sentinels.empty());
    EXPECT_EQ(r->fleet->master_name, "tarnwheel");
    EXPECT_EQ(r->fleet->stream, "tarnwheel:events");
    EXPECT_EQ(r->fleet->max_len, 1'000'000u);
    EXPECT_EQ(r->fleet->stale_after_ms, 3000u);
  }
  {
    // A reader has no translator: its socket path may be left out, and is not printed then.
    Result<Config> r = load_config(
        dir.write("c.toml", server + replay +
                                "[fleet]\nrole = \"reader\"\nredis = \"unix:/run/redis/redis.sock\"\n"
                                "sentinels = [\"10.0.0.1:26379\", \"[::1]:26380\"]\nstale_after_ms = 500\n"));
    // The reader loads without `ipc_socket_path`, and the printed configuration then omits that
    // key altogether.
    ASSERT_TRUE(r.ok()) << r.error().causes[0];
    EXPECT_TRUE(r->fleet->reader());
    EXPECT_EQ(r->fleet->sentinels, (std::vector<std::string>{"10.0.0.1:26379", "[::1]:26380"}));
    const std::string printed = effective_config(*r);
    EXPECT_EQ(printed.find("ipc_socket_path"), std::string::npos) << printed;
    // The Sentinel list is printed back as a TOML array, in its original order.
    EXPECT_NE(printed.find("[fleet]\nrole = \"reader\"\nredis = \"unix:/run/redis/redis.sock\"\n"
                           "sentinels = [\"10.0.0.1:26379\", \"[::1]:26380\"]\n"),
              std::string::npos)
        << printed;
  }
  // A writer still needs the translator's socket, and any fleet needs [replay]. `role` is compared
  // exactly, so "Reader" is refused. A Redis address needs a nonzero port, or a path after
  // `unix:`. Sentinels must be given as host:port.
  const struct {
    std::string doc;
    std::string reason;
  } bad[] = {
      {server + replay + "[fleet]\nrole = \"writer\"\n", "missing field `ipc_socket_path`"},
      {server + translator + "[fleet]\nrole = \"writer\"\n",
       "[fleet] requires [replay]: every node of a fleet keeps an event log (add a [replay] table with a path)"},
      {server + translator + replay + "[fleet]\nredis = \"h:1\"\n", "missing field `role`"},
      {server + translator + replay + "[fleet]\nrole = \"Reader\"\n",
       "invalid value: `role` = \"Reader\", expected \"writer\" or \"reader\""},
      {server + translator + replay + "[fleet]\nrole = \"writer\"\nredis = \"localhost\"\n",
       "invalid value: `redis` = \"localhost\" is not a Redis address (no port); write host:port, for instance "
       "\"127.0.0.1:6379\", or unix:/path/to/redis.sock"},
      {server + translator + replay + "[fleet]\nrole = \"writer\"\nredis = \"h:0\"\n",
       "invalid value: `redis` = \"h:0\" is not a Redis address (invalid port value); write host:port, for instance "
       "\"127.0.0.1:6379\", or unix:/path/to/redis.sock"},
      {server + translator + replay + "[fleet]\nrole = \"writer\"\nredis = \"unix:\"\n",
       "invalid value: `redis` = \"unix:\" is not a Redis address (no socket path after unix:); write host:port, for "
       "instance \"127.0.0.1:6379\", or unix:/path/to/redis.sock"},
      {server + translator + replay + "[fleet]\nrole = \"writer\"\nsentinels = \"h:1\"\n",
       "invalid type: string \"h:1\", expected a sequence"},
      {server + translator + replay + "[fleet]\nrole = \"writer\"\nsentinels = [\"unix:/s\"]\n",
       "invalid value: `sentinels` lists \"unix:/s\"; a Sentinel is reached over TCP, as host:port"},
      {server + translator + replay + "[fleet]\nrole = \"writer\"\nstream = \"\"\n", "invalid value: `stream` is empty"},
      {server + translator + replay + "[fleet]\nrole = \"writer\"\nmax_len = 0\n",
       "invalid value: integer `0`, expected a positive integer"},
      {server + translator + replay + "[fleet]\nrole = \"writer\"\nstale_after_ms = 0\n",
       "invalid value: integer `0`, expected a positive integer"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.doc);
    Result<Config> r = load_config(dir.write("c.toml", c.doc));
    ASSERT_FALSE(r.ok());
    const std::string& cause = r.error().causes[0];
    EXPECT_EQ(cause.substr(cause.rfind('\n') + 1), c.reason) << cause;
  }
}

// The whole report as the user sees it: position, offending line, marker, reason.
TEST(LoadConfig, ReportShowsPositionLineAndMarker) {
  TempDir dir;
  struct Case {
    std::string toml;
    std::string cause;
  };
  // A tab counts as one column: the tab plus the 15 characters of `max_subscribers` plus ` = ` put
  // `-1` at column 20. The marker line repeats the tab so that its carets line up. A missing field
  // is reported at the table's header, and an empty file gives an empty source line without a
  // trailing space.
  const Case cases[] = {
      {std::string(kMinimal) + "\tmax_subscribers = -1\n",
       "TOML parse error at line 4, column 20\n"
       "  |\n"
       "4 | \tmax_subscribers = -1\n"
       "  | \t                  ^^\n"
       "invalid value: integer `-1`, expected u64"},
      {"# comment\n[server]\nipc_socket_path = \"a\"\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | [server]\n"
       "  | ^^^^^^^^\n"
       "missing field `ws_bind`"},
      {"", "TOML parse error at line 1, column 1\n  |\n1 |\n  | ^\nmissing field `server`"},
      {"[logging]\nlevel = \"a\"\n  level = \"b\"\n",
       "TOML parse error at line 3, column 3\n"
       "  |\n"
       "3 |   level = \"b\"\n"
       "  |   ^^^^^\n"
       "duplicate field `level`"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("c.toml", c.toml);
    Result<Config> r = load_config(path);
    ASSERT_FALSE(r.ok());
    // The expected report is a header, a blank line, `Caused by:`, and each line of the cause
    // indented by four spaces.
    EXPECT_EQ(error_report(r.error()), "Error: load config from " + path + "\n\nCaused by:\n" + [&] {
      std::string indented;
      std::size_t start = 0;
      // For the last piece, `find` returns npos and `substr` takes the rest, so "a\nb" becomes "
      // a\n    b\n". A cause ending in a newline would add one indented empty line.
      while (start <= c.cause.size()) {
        const auto nl = c.cause.find('\n', start);
        indented += "    " + c.cause.substr(start, nl - start) + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      return indented;
    }());
  }
}

// Only a regular file of at most 1 MiB is read: anything else fails at once with its cause
// (a FIFO without a writer must not block, /dev/zero must not be read until memory runs out).
TEST(LoadConfig, ReadErrorsNameTheirCause) {
  TempDir dir;
  const std::string fifo = dir.path + "/fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The padding makes `kMinimal` plus padding exactly 1048576 bytes; the extra "#" makes 1048577,
  // one byte over the limit.
  const std::string padding(1024 * 1024 - std::string(kMinimal).size(), '#');
  struct Case {
    std::string path;
    std::string cause;
  };
  // The FIFO and /dev/zero are refused by their file type, before any read, so neither can block
  // or exhaust memory. A directory or a missing file reports the system's own message.
  const Case cases[] = {
      {dir.path + "/absent.toml", "No such file or directory"},
      {dir.path, "Is a directory"},
      {dir.write("bad.toml", std::string(kMinimal) + "x = \"\xff\"\n"), "stream did not contain valid UTF-8"},
      {fifo, "not a regular file (a FIFO)"},
      {"/dev/zero", "not a regular file (a character device)"},
      {dir.write("big.toml", kMinimal + padding + "#"), "file is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    Result<Config> r = load_config(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message, "load config from " + c.path);
    // Each read failure has exactly one cause, the bare reason, with no TOML position.
    EXPECT_EQ(r.error().causes, std::vector<std::string>{c.cause});
  }
  // A file of exactly the limit is read.
  EXPECT_TRUE(load_config(dir.write("limit.toml", kMinimal + padding)).ok());
}

TEST(LoadConfig, PathWithInvalidUtf8IsShownReplaced) {
  // The path holds the byte 0xFF, which is not valid UTF-8 on its own.
  Result<Config> r = load_config("/tmp/no-such-\xff.toml");
  ASSERT_FALSE(r.ok());
  // The invalid byte appears in the message as U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(r.error().message, "load config from /tmp/no-such-\xEF\xBF\xBD.toml");
}

}  // namespace
}  // namespace tarnwheel
