// ipc_client.hpp -- the translator client: keeps the translator's Unix socket connected,
// reads frames, decodes them and publishes the events into the hub.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "hub.hpp"
#include "tarnwheel/error.hpp"
#include "translator_link.hpp"

namespace tarnwheel {

// The daemon's reconnect schedule: the first pause, and the ceiling of the doubling.
inline constexpr std::chrono::milliseconds INITIAL_BACKOFF{500};
inline constexpr std::chrono::milliseconds MAX_BACKOFF{10'000};

// Pause before reconnecting: `initial` after the first failure or after a clean close,
// doubled after every pause, never above `max`. No jitter.
struct BackoffPolicy {
  std::chrono::milliseconds initial = INITIAL_BACKOFF;
  std::chrono::milliseconds max = MAX_BACKOFF;
};

// Runs forever (reconnecting with back-off); returns only if the runtime drops it. `link`
// reads connected exactly while a connection is streaming. Tests pass a shorter `backoff`.
boost::asio::awaitable<Result<void>> run_translator_client(std::string socket_path, HubSender hub,
                                                           std::shared_ptr<TranslatorLink> link,
                                                           BackoffPolicy backoff = {});

// The Unix-domain address for `path`: a file-system path of at most 107 bytes, or, when
// the first byte is NUL, a Linux abstract name of at most 108 bytes in all. Fails with
// "paths must not contain interior null bytes" or "path must be shorter than SUN_LEN".
Result<boost::asio::generic::stream_protocol::endpoint> unix_endpoint(std::string_view path);

}  // namespace tarnwheel
