// main.cpp -- process entry: start-up order, supervision of the three tasks, shutdown.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "command_line.hpp"
#include "config.hpp"
#include "config_check.hpp"
#include "dictionary.hpp"
#include "fleet/publisher.hpp"
#include "fleet/reader.hpp"
#include "hub.hpp"
#include "ipc_client.hpp"
#include "logging.hpp"
#include "metrics_endpoint.hpp"
#include "replay/event_log.hpp"
#include "replay/writer.hpp"
#include "runtime.hpp"
#include "supervisor.hpp"
#include "tarnwheel/text.hpp"
#include "translator_link.hpp"
#include "ws_server/server.hpp"

namespace {

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Opens /dev/null on each of standard input, output and error that the process was
// started without. Otherwise the first descriptors the daemon opens (the runtime's
// eventfds, a socket) would take those numbers, and log records and reports meant for
// standard output or error would be written into them. Must run before anything opens a
// descriptor: open() takes the lowest free number, which is then the missing stream.
void reserve_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// The subscriber channel as configured. The hello wait is kept within a year, so that a
// huge value cannot overflow the clock's range.
tarnwheel::ChannelOptions channel_options(const tarnwheel::Server& server) {
  constexpr std::uint64_t year = 366ull * 24 * 3600;
  return {server.subscriber_messages,
          std::chrono::seconds(static_cast<std::int64_t>(std::min(server.hello_timeout_seconds, year)))};
}

// With `[logging] config_warnings`: one WARN record per note loading made on the file (an
// unknown key or table, a keyword value outside its words), in --check-config's words, so
// that a typo a start ignores is at least in the log.
void log_config_notes(const std::string& path, const std::vector<tarnwheel::ConfigNote>& notes) {
  namespace log = tarnwheel::log;
  if (notes.empty()) return;
  const std::string file = tarnwheel::lossy_utf8(path);
  for (const tarnwheel::ConfigNote& n : notes)
    log::warn(log::target::server, "configuration warning",
              {{"file", log::Disp{file}}, {"line", static_cast<std::uint64_t>(n.line)}, {"warning", log::Disp{n.text}}});
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwheel;
  const auto process_started = std::chrono::system_clock::now();
  reserve_standard_descriptors();
  // Before anything else: a write to a closed pipe or socket (standard output included)
  // must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks of 128 KiB and more (large frames, their decoded events and texts) are mapped
  // for themselves and given back to the system when freed. By default glibc raises that
  // threshold after the first such block is freed, and from then on serves them from the
  // heap, where freed ones stay resident: a run of maximum frames would leave the process
  // holding far more than the hub's byte bound allows. The price is an mmap and an munmap
  // for every such block, so the steady state must allocate none: every buffer a pass or
  // a write needs is kept and reused (the performance gate, bench/gate, fails a build
  // that does otherwise). Measured against jemalloc and mimalloc: the same cost per
  // message, and the lowest resident memory under a run of maximum frames.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    print(stderr, fmt::format("Failed building the Runtime: {}\n", e.what()));
    return 101;
  }

  CommandLine cl = parse_args(argc, argv);
  if (!cl.args) {
    print(cl.to_stderr ? stderr : stdout, cl.text);
    return cl.status;
  }

  if (cl.args->check_config) {
    const CheckReport report = check_config(cl.args->config, current_environment());
    return print_check_report(cl.args->config, report, stdout, stderr, cl.args->strict);
  }

  std::optional<Config> config;
  std::vector<ConfigNote> notes;  // what loading let pass, said once logging is up
  {
    auto loaded = load_config(cl.args->config, &notes);
    if (!loaded) {
      print(stderr, error_report(loaded.error()));
      return 1;
    }
    config.emplace(std::move(loaded).value());
  }

  // The log's writer thread is one of the process's threads: failing to start it is
  // failing to build the runtime.
  try {
    log::install_logging(config->logging);
  } catch (const std::system_error& e) {
    print(stderr, fmt::format("Failed building the Runtime: log writer: {}\n", e.what()));
    return 101;
  }
  log::info(log::target::server, "tarnwheel-server starting",
            {{"ipc", log::Disp{config->server.ipc_socket_path}},
             {"ws_bind", log::Disp{config->server.ws_bind}},
             {"dict_available", zstd_dictionary().has_value()}});
  if (config->logging.config_warnings) log_config_notes(cl.args->config, notes);

  // The hub starts without receivers: the one created with it is dropped at once, so
  // events published while nobody subscribes are discarded.
  std::optional<HubSender> hub;
  {
    auto created = create_configured_hub(config->server);
    if (!created) {
      print(stderr, error_report(created.error()));
      return 1;
    }
    hub.emplace(std::move(created).value());
  }

  // Replay, when configured: the log must open whole before anything is served, and its
  // writer must be a receiver before the translator client sends the first event.
  // In a fleet, a writer's publisher follows the log (told of each append), and a reader
  // takes the log writer's and the translator client's places.
  std::unique_ptr<replay::EventLog> event_log;
  std::unique_ptr<fleet::Publisher> publisher;
  std::unique_ptr<fleet::Reader> fleet_reader;
  std::unique_ptr<replay::LogWriter> log_writer;
  const bool reader = config->fleet && config->fleet->reader();
  if (config->replay) {
    auto opened = replay::EventLog::open(*config->replay);
    if (!opened) {
      print(stderr, error_report(opened.error()));
      return 1;
    }
    event_log = std::move(opened).value();
    std::optional<replay::LogFollower> follower;
    if (config->fleet && !reader) {
      auto made = fleet::Publisher::start(*event_log, *config->fleet);
      if (!made) {
        print(stderr, error_report(made.error()));
        return 1;
      }
      publisher = std::move(made).value();
      follower = replay::LogFollower{[p = publisher.get()](std::span<replay::PendingEntry> e) { p->appended(e); }};
    }
    if (reader) {
      auto started = fleet::Reader::start(*event_log, *hub, *config->replay, *config->fleet);
      if (!started) {
        print(stderr, error_report(started.error()));
        return 1;
      }
      fleet_reader = std::move(started).value();
    } else {
      auto started = replay::LogWriter::start(*event_log, *hub, *config->replay, std::move(follower));
      if (!started) {
        print(stderr, error_report(started.error()));
        return 1;
      }
      log_writer = std::move(started).value();
    }
  }

  StopCause cause;
  {
    Supervisor supervisor(runtime->context());
    // The fleet reader's thread sends into the hub, and a send wakes receivers that belong
    // to sessions on the runtime. Leaving this block by any path stops that thread first,
    // before runtime->shutdown() below destroys the sessions.
    const struct ReaderStops {
      fleet::Reader* reader;
      ~ReaderStops() {
        if (reader != nullptr) reader->stop();
      }
    } reader_stops{fleet_reader.get()};
    const Server& server = config->server;
    auto translator = std::make_shared<TranslatorLink>(&metrics::translator_connected());
    if (fleet_reader) translator->set_feed([r = fleet_reader.get()] { return r->unhealthy(); });
    // Read at each scrape from the hub and the link, so the event path does no more for
    // them. Each reader holds what it reads, since a scrape may still be reading when
    // this guard goes.
    std::optional<metrics::ExtendedMetrics> extended;
    if (server.metrics.extended)
      extended.emplace(metrics::ExtendedSources{
          .events_received = [translator] { return translator->events(); },
          .events_undecodable = [translator] { return translator->undecodable(); },
          .hub_events = [h = *hub] { return h.held_events(); },
          .hub_bytes = [h = *hub] { return h.held_bytes(); },
          .hub_capacity_events = hub->capacity(),
          .hub_max_bytes = server.hub_max_bytes,
          .version = TARNWHEEL_VERSION,
          .start_time_seconds =
              std::chrono::duration_cast<std::chrono::seconds>(process_started.time_since_epoch()).count()});
    if (!reader)
      supervisor.spawn("ipc_client", run_translator_client(server.ipc_socket_path, *hub, translator),
                       server.ipc_socket_path);
    const WsFeatures features{.log_subscribers = config->logging.subscribers,
                              .serve_dictionary = server.serve_dictionary};
    supervisor.spawn("ws_server", run_ws_server(server.ws_bind, *hub, server.max_subscribers, translator,
                                                ReplaySource{event_log.get(), log_writer.get(),
                                                             boost::asio::make_strand(runtime->context()),
                                                             fleet_reader ? &fleet_reader->positions() : nullptr,
                                                             fleet_reader ? std::chrono::milliseconds(
                                                                                config->fleet->stale_after_ms)
                                                                          : std::chrono::milliseconds(0)},
                                                channel_options(server), features),
                     server.ws_bind);
    supervisor.spawn("metrics", run_metrics_server(server.metrics.bind), server.metrics.bind);
    cause = supervisor.wait().cause;
  }
  hub.reset();
  config.reset();
  // Cancels and destroys every remaining task, subscriber sessions included, without
  // any close handshake, and waits for the worker threads.
  runtime->shutdown();
  // After every session is gone: the writer stops and syncs (the fleet reader stopped
  // above), the publisher it told of appends stops, then the log closes.
  log_writer.reset();
  fleet_reader.reset();
  publisher.reset();
  event_log.reset();
  return exit_status(cause);
}
