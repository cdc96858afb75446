// cli_test.cpp -- the daemon binary as a user meets it: command-line statuses and texts,
// configuration error reports, the start-up record, log environment variables and the
// end on SIGINT (status 0) or a failed task (status 3).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kBinary = TARNWHEEL_BINARY_DIR "/server/tarnwheel-server";
constexpr auto kPatience = std::chrono::seconds(60);

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarnwheel-cli-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
    return file(name);
  }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Outcome {
  int status = -1;  // exit status; -1 when ended by a signal or never ended
  std::string out, err;
};

// The daemon (or any program) started with exactly `env` as its environment and its two
// output streams in files.
class Process {
 public:
  Process(const TempDir& dir, std::vector<std::string> argv, std::vector<std::string> env)
      : out_path_(dir.file("stdout")), err_path_(dir.file("stderr")) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      for (auto& s : env) e.push_back(s.data());
      a.push_back(nullptr);
      e.push_back(nullptr);
      ::execve(kBinary.c_str(), a.data(), e.data());
      ::_exit(127);
    }
  }

  // Sends SIGINT once the process has its SIGINT handler (the supervisor is waiting).
  bool interrupt_when_waiting() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1)))) {
          ::kill(pid_, SIGINT);
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits for the end (killing the process after the patience runs out).
  Outcome finish() {
    Outcome o;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int ws = 0;
    while (::waitpid(pid_, &ws, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &ws, 0);
        ADD_FAILURE() << "process did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
    o.out = slurp(out_path_);
    o.err = slurp(err_path_);
    return o;
  }

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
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
    EXPECT_TRUE(h.out.starts_with("tarnwheel server\n\nUsage: tarnwheel-server --config <CONFIG>\n")) << h.out;
    EXPECT_NE(h.out.find("TARNWHEEL_CONFIG"), std::string::npos);
    EXPECT_NE(h.out.find("--version"), std::string::npos);
    EXPECT_EQ(h.out.find('\x1b'), std::string::npos) << "styled although not a terminal";
    EXPECT_TRUE(h.err.empty());
  }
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
      {"empty filter variable writes nothing", {"TARNWHEEL_LOG="}, "level = \"trace\"", false, false, ""},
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

TEST(Daemon, HubTooLargeIsRefusedAtStartUp) {
  TempDir dir;
  const std::string path = dir.write("c.toml", config_text("per_subscriber_buffer = 9223372036854775807"));
  const Outcome o = Process(dir, {kBinary, "--config", path}, {"NO_COLOR=1"}).finish();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "Error: per_subscriber_buffer = 9223372036854775807 is too large: the event hub cannot be allocated\n");
}

// A log that is not one stops the start with the report and status 1: the daemon never
// runs with its history silently missing.
TEST(Daemon, UnreadableEventLogIsRefusedAtStartUp) {
  TempDir dir;
  const std::string log_dir = dir.file("log");
  const std::string path = dir.write("c.toml", config_text() + "[replay]\npath = \"" + log_dir + "\"\n");
  ::mkdir(log_dir.c_str(), 0700);
  std::ofstream(log_dir + "/data.mdb", std::ios::binary) << std::string(16384, 'x');
  const Outcome o = Process(dir, {kBinary, "--config", path}, {"NO_COLOR=1"}).finish();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: cannot open the event log at " + log_dir +
                       "\n\nCaused by:\n    MDB_INVALID: File is not an LMDB file\n");
}

}  // namespace
