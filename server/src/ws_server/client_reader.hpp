// client_reader.hpp -- what a subscriber sends, read frame by frame from the bytes of its
// connection and bounded in size and rate (used only when subscriber messages are on).
//
// Written here rather than taken from Beast's websocket stream: a session writes its own
// pre-framed messages straight on the socket (many messages in one system call), and a
// Beast stream reading on the same socket would write on it too (it answers pings and
// closes by itself), so the two cannot share it; and the limits a subscriber's input needs
// (a sustained rate, binary refused at its first byte, nothing buffered but the message
// being read) are not Beast's. Reading client frames is a small, closed part of RFC 6455
// (section 5); the reader is pure (bytes in, items out) so that it can be fuzzed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwheel::ws {

// The largest text message a subscriber may send (all its fragments together): room for a
// filter message that asks for the most a subscriber may want, MAX_WANTED_DIDS real DIDs
// (did:plc, 32 bytes: 70,000 bytes written as a JSON list) and MAX_WANTED_COLLECTIONS
// collection names of up to 300 bytes each. Held per subscriber while it arrives.
inline constexpr std::size_t MAX_CLIENT_MESSAGE_BYTES = 128 * 1024;
// Messages a subscriber may send at once, and per second sustained (a token bucket: each
// message and each control frame takes one token, each further fragment of a message a
// CLIENT_FRAGMENTS_PER_TOKEN-th of one; tokens come back at the sustained rate up to the
// burst). A client pinging every few seconds and changing its filters now and then never
// comes near it; one that cuts a 64 KiB message into 4 KiB frames pays two tokens for it.
inline constexpr unsigned CLIENT_FRAME_BURST = 20;
inline constexpr unsigned CLIENT_FRAMES_PER_SECOND = 5;
inline constexpr unsigned CLIENT_FRAGMENTS_PER_TOKEN = 16;

// The close status codes the server sends (RFC 6455 section 7.4.1).
enum class CloseCode : std::uint16_t {
  normal = 1000,
  protocol_error = 1002,
  unsupported_data = 1003,
  invalid_payload = 1007,
  policy_violation = 1008,
};

// Which of the reader's bounds a refusal hit, if any (for the limits metric).
enum class ReaderLimit : std::uint8_t { none, message_size, message_rate };

// Why the reader will read no further: the Close the server answers with.
struct ReaderRefusal {
  CloseCode code;
  std::string reason;  // at most 123 bytes, the room a Close frame has
  ReaderLimit limit = ReaderLimit::none;
};

// One thing the client said.
struct ClientItem {
  enum class Kind : std::uint8_t { text, ping, pong, close };
  Kind kind;
  std::string payload;                    // the text message, or the control frame's payload
  std::optional<std::uint16_t> close_code;  // a Close frame's status code, when it carried one
};

class ClientReader {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ClientReader(Clock::time_point now) noexcept : refilled_(now) {}

  // Reads the next `bytes` of the connection, as of `now`. Complete items are appended to
  // `out` in order; the return value is the refusal that ends reading, if one was met
  // (the items before it are still in `out`; nothing after it is read). After a refusal
  // every later call returns it again and reads nothing.
  std::optional<ReaderRefusal> feed(std::string_view bytes, Clock::time_point now, std::vector<ClientItem>& out);

 private:
  std::optional<ReaderRefusal> refuse(CloseCode code, std::string reason, ReaderLimit limit = ReaderLimit::none);
  // `milli` thousandths of a token of the rate bound, as of `now`.
  std::optional<ReaderRefusal> take_token(Clock::time_point now, std::uint32_t milli = 1000);
  // The frame header in header_ is complete: checks it and sets up the payload.
  std::optional<ReaderRefusal> start_frame(Clock::time_point now);
  // The payload of the current frame is complete.
  std::optional<ReaderRefusal> end_frame(std::vector<ClientItem>& out);
  // How many header bytes the frame needs in all, as far as the bytes so far tell.
  std::size_t header_needed() const noexcept;

  std::uint8_t header_[14] = {};
  std::size_t header_len_ = 0;
  // The frame being read.
  bool in_payload_ = false;
  bool fin_ = false;
  std::uint8_t opcode_ = 0;
  std::uint8_t mask_[4] = {};
  std::uint64_t remaining_ = 0;  // payload bytes still to come
  std::size_t mask_at_ = 0;      // payload bytes unmasked so far
  // The data message being assembled (text only) and the control frame's payload.
  bool in_message_ = false;
  std::string message_;
  std::string control_;
  // The rate bound: tokens, in thousandths of a frame, and when they were last topped up.
  std::uint32_t milli_tokens_ = CLIENT_FRAME_BURST * 1000;
  Clock::time_point refilled_;
  std::optional<ReaderRefusal> refused_;
};

// A Close frame from the server: the code and the reason (cut to the 123 bytes a control
// frame leaves, at a character boundary). Without a code: an empty Close.
std::string close_frame(std::optional<std::uint16_t> code, std::string_view reason = {});
// A Pong frame carrying `payload` (at most 125 bytes, as the Ping's was).
std::string pong_frame(std::string_view payload);

}  // namespace tarnwheel::ws
