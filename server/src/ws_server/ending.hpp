// ending.hpp -- why a subscriber session ends: one value, set once, by the first cause.
//
// A session can be ended from several places (a failed write in the dispatcher's pass, its
// own coroutine, the hang-up watch, what its client sent, the hub closing), often by two
// of them for one event (a hang-up, then the cancelled wait it interrupted). Keeping one
// value that only the first cause sets means the end record, the dropout reason and the
// Close frame always tell the same story.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwheel {

// Why a session ended. The last three occur only for sessions that read their client:
// the client sent a Close (answered), sent something refused (answered with a Close
// that says why), or asked to say hello first and did not in time.
enum class EndReason : std::uint8_t { send_error, upstream_closed, client_closed, client_error, hello_timeout };

std::string_view to_string(EndReason reason) noexcept;

struct Ending {
  EndReason reason = EndReason::send_error;
  // send_error: the failure's text (the DEBUG record's `err`); client_error and
  // hello_timeout: the reason the Close carries; otherwise empty.
  std::string why;
  // The code of the Close that answers the client; none: a Close without code or reason.
  std::optional<std::uint16_t> close_code;

  static Ending failed(std::string why) { return {EndReason::send_error, std::move(why), std::nullopt}; }
  static Ending upstream_closed() { return {EndReason::upstream_closed, {}, std::nullopt}; }
  // The client's Close, answered with its own code (an empty Close with an empty one).
  static Ending closed_by_client(std::optional<std::uint16_t> code) {
    return {EndReason::client_closed, {}, code};
  }
  // The client sent something refused (or no hello in time): the Close says why.
  static Ending refused(std::uint16_t code, std::string why, EndReason reason = EndReason::client_error) {
    return {reason, std::move(why), code};
  }

  // The Close frame the session sends as it ends.
  std::string close_frame() const;
};

// The one place a session's end is kept: the first `end` wins, later ones are ignored.
// Held by pointer: every idle session carries the slot, few ever fill it while idle.
class EndingSlot {
 public:
  // Notes `ending` unless the session has one already; returns whether it was noted.
  bool end(Ending ending) {
    if (ending_) return false;
    ending_ = std::make_unique<Ending>(std::move(ending));
    return true;
  }
  bool ended() const noexcept { return ending_ != nullptr; }
  const Ending* get() const noexcept { return ending_.get(); }

 private:
  std::unique_ptr<Ending> ending_;
};

}  // namespace tarnwheel
