// ending.cpp -- the texts and the Close frame of a session's end.
#include "ws_server/ending.hpp"

#include "ws_server/client_reader.hpp"

namespace tarnwheel {

// Reached only for a value outside the five enumerators, which a cast can produce; such a value
// reads as send_error.
std::string_view to_string(EndReason r) noexcept {
  switch (r) {
    case EndReason::send_error: return "send_error";
    case EndReason::upstream_closed: return "upstream_closed";
    case EndReason::client_closed: return "client_closed";
    case EndReason::client_error: return "client_error";
    case EndReason::hello_timeout: return "hello_timeout";
  }
  return "send_error";
}

std::string Ending::close_frame() const {
  // Only refusals and hello timeouts put `why` on the wire; a send_error's `why` is the failure
  // text and stays off the Close.
  const bool says_why = reason == EndReason::client_error || reason == EndReason::hello_timeout;
  return ws::close_frame(close_code, says_why ? std::string_view(why) : std::string_view());
}

}  // namespace tarnwheel
