// wire.hpp -- the few WebSocket wire pieces the server writes itself: the opening
// handshake's accept value and unmasked server frame headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwheel::ws {

enum class Opcode : std::uint8_t { text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// Longest frame header a server writes: 2 bytes, 16-bit or 64-bit extended length.
inline constexpr std::size_t MAX_FRAME_HEADER = 10;

// Writes the header of one final, unmasked frame carrying `payload_len` bytes into `out`
// (at least MAX_FRAME_HEADER bytes) and returns its length: 2, 4 or 10.
inline std::size_t write_frame_header(Opcode op, std::uint64_t payload_len, std::uint8_t* out) noexcept {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  if (payload_len < 126) {
    out[1] = static_cast<std::uint8_t>(payload_len);
    return 2;
  }
  if (payload_len <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(payload_len >> 8);
    out[3] = static_cast<std::uint8_t>(payload_len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(payload_len >> (56 - 8 * i));
  return 10;
}

// Sec-WebSocket-Accept for a Sec-WebSocket-Key, as RFC 6455 section 4.2.2 prescribes:
// base64 of the SHA-1 of the key (taken as it is, any length) and the protocol GUID.
std::string accept_key(std::string_view key);

}  // namespace tarnwheel::ws
