// supervisor_test.cpp -- supervision of fake tasks: success, error, fault, cancellation
// and SIGINT each end the wait with exactly one record.
#include <atomic>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "logging.hpp"
#include "runtime.hpp"
#include "supervisor.hpp"

namespace tarnwheel {
namespace {

namespace asio = boost::asio;

asio::awaitable<Result<void>> forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<void>> after(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> fails() {
  co_await after(std::chrono::milliseconds(10));
  co_return Error::wrap("metrics listener failed", Error("Address already in use"));
}

asio::awaitable<Result<void>> throws_text() {
  co_await after(std::chrono::milliseconds(10));
  throw std::runtime_error("index out of range: \"7\"");
}

asio::awaitable<Result<void>> throws_nothing_textual() {
  co_await after(std::chrono::milliseconds(10));
  throw 42;
}

// Ends like a task whose pending operation was cancelled by the runtime.
asio::awaitable<Result<void>> cancelled() {
  co_await after(std::chrono::milliseconds(10));
  throw boost::system::system_error(asio::error::operation_aborted);
}

// Logs a warning every 50 microseconds, forever, like a translator client retrying.
asio::awaitable<Result<void>> chatty() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    log::warn(log::target::ipc_client, "translator IPC connect failed, retrying after backoff");
    timer.expires_after(std::chrono::microseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Runs `suspect` beside two tasks that never end; returns the stop report and the
// records written.
StopReport supervise(asio::awaitable<Result<void>> suspect, log::Capture& capture) {
  Runtime runtime(2);
  Supervisor supervisor(runtime.context());
  supervisor.spawn("ipc_client", forever());
  supervisor.spawn("ws_server", std::move(suspect));
  supervisor.spawn("metrics", forever());
  StopReport report = supervisor.wait();
  runtime.shutdown();
  EXPECT_EQ(capture.records().size(), 1u);
  return report;
}

// The supervisor's record is the last one, although the runtime's threads go on running
// (and logging) until the shutdown has stopped them.
TEST(Supervisor, NoRecordFollowsTheSupervisorsRecord) {
  log::Capture capture;
  {
    Runtime runtime(2);
    Supervisor supervisor(runtime.context());
    supervisor.spawn("ipc_client", chatty());
    supervisor.spawn("ws_server", after(std::chrono::milliseconds(20)));
    supervisor.spawn("metrics", chatty());
    supervisor.wait();
    // Give the chatty tasks time to log after the record, as a slow shutdown would.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runtime.shutdown();
  }
  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "task returned Ok");
  EXPECT_EQ(capture.count("task returned Ok"), 1u);
}

TEST(Supervisor, TaskEndingWithSuccess) {
  log::Capture capture;
  const StopReport r = supervise(after(std::chrono::milliseconds(10)), capture);
  EXPECT_EQ(r.cause, StopCause::task_ok);
  EXPECT_EQ(capture.count("task returned Ok"), 1u);
  EXPECT_EQ(capture.records()[0].field("task"), "ws_server");
  EXPECT_EQ(capture.records()[0].level, log::Level::info);
}

TEST(Supervisor, TaskEndingWithErrorShowsOutermostMessage) {
  log::Capture capture;
  const StopReport r = supervise(fails(), capture);
  EXPECT_EQ(r.cause, StopCause::task_error);
  ASSERT_EQ(capture.count("task exited with error"), 1u);
  const auto rec = capture.records()[0];
  EXPECT_EQ(rec.level, log::Level::error);
  EXPECT_EQ(rec.field("task"), "ws_server");
  EXPECT_EQ(rec.field("err"), "metrics listener failed");
}

TEST(Supervisor, AbnormalEndsAreDescribed) {
  struct Case {
    const char* name;
    asio::awaitable<Result<void>> (*task)();
    std::string suffix;  // after "task {id} "
    bool stderr_report;
  };
  const Case cases[] = {
      {"fault with text", throws_text, "panicked with message \"index out of range: \\\"7\\\"\"", true},
      {"fault without text", throws_nothing_textual, "panicked", true},
      {"cancelled", cancelled, "was cancelled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    testing::internal::CaptureStderr();
    const StopReport r = supervise(c.task(), capture);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.cause, StopCause::task_abnormal);
    ASSERT_EQ(capture.count("task panicked or was cancelled"), 1u);
    const auto rec = capture.records()[0];
    EXPECT_EQ(rec.field("task"), "ws_server");
    const std::string desc = rec.field("err");
    EXPECT_TRUE(desc.starts_with("task ")) << desc;
    EXPECT_TRUE(desc.ends_with(" " + c.suffix)) << desc;
    const std::string id = desc.substr(5, desc.size() - 5 - c.suffix.size() - 1);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << desc;
    // A fault is reported where and why; every end says on one line that it stops the daemon.
    EXPECT_EQ(err.find("(ws_server) panicked") != std::string::npos, c.stderr_report) << err;
    EXPECT_NE(err.find("tarnwheel-server: stopping: task \"ws_server\" panicked or was cancelled: " + desc + "\n"),
              std::string::npos)
        << err;
  }
}

TEST(Supervisor, StopSignalAfterTheWaitBegins) {
  const struct {
    int sig;
    StopCause cause;
    const char* record;
  } cases[] = {{SIGINT, StopCause::sigint, "SIGINT received, shutting down"},
               {SIGTERM, StopCause::sigterm, "SIGTERM received, shutting down"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    log::Capture capture;
    // The handlers are installed only when the wait starts. Once they are there, signal
    // until the wait ends (a signal that came before the wait began would be stale).
    std::atomic<bool> done{false};
    std::thread sender([&done, sig = c.sig] {
      while (!done) {
        struct sigaction current {};
        ::sigaction(sig, nullptr, &current);
        if (current.sa_handler != SIG_DFL) ::kill(::getpid(), sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const StopReport r = supervise(forever(), capture);
    done = true;
    sender.join();
    EXPECT_EQ(r.cause, c.cause);
    EXPECT_EQ(exit_status(r.cause), 0);
    EXPECT_EQ(capture.count(c.record), 1u);

    // The handlers stay: a second signal during stopping changes nothing.
    ::kill(::getpid(), c.sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(capture.records().size(), 1u);
  }
}

TEST(Supervisor, SeveralReadyAtOnceGiveOneRecord) {
  log::Capture capture;
  Runtime runtime(2);
  Supervisor supervisor(runtime.context());
  supervisor.spawn("ipc_client", after(std::chrono::milliseconds(0)));
  supervisor.spawn("ws_server", fails());
  supervisor.spawn("metrics", after(std::chrono::milliseconds(0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let all three finish first
  const StopReport r = supervisor.wait();
  runtime.shutdown();
  EXPECT_NE(r.cause, StopCause::sigint);
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST(Supervisor, OnlyAStopSignalEndsWithStatusZero) {
  EXPECT_EQ(exit_status(StopCause::sigint), 0);
  EXPECT_EQ(exit_status(StopCause::sigterm), 0);
  for (StopCause cause : {StopCause::task_ok, StopCause::task_error, StopCause::task_abnormal}) {
    EXPECT_EQ(exit_status(cause), EXIT_TASK_ENDED);
  }
  for (int reserved : {0, 1, 2, 101}) EXPECT_NE(EXIT_TASK_ENDED, reserved);
}

TEST(Supervisor, LookingOrderWrapsFromTheStart) {
  // Entries: ipc_client, ws_server, metrics, SIGINT.
  const std::vector<bool> ready = {true, false, true, false};
  EXPECT_EQ(first_ready(ready, 0), 0u);
  EXPECT_EQ(first_ready(ready, 1), 2u);
  EXPECT_EQ(first_ready(ready, 3), 0u);
  EXPECT_EQ(first_ready({false, false, false, true}, 1), 3u);
  EXPECT_EQ(first_ready({false, false, false, false}, 2), 4u);
}

}  // namespace
}  // namespace tarnwheel
