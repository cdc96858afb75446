// client_reader.cpp -- client frames (RFC 6455 section 5) read incrementally, with the
// checks a server owes its peer and the bounds a subscriber's input has.
#include "ws_server/client_reader.hpp"

#include <algorithm>

#include "tarnwheel/text.hpp"
#include "ws_server/wire.hpp"

namespace tarnwheel::ws {
namespace {

constexpr std::uint8_t OP_CONTINUATION = 0x0, OP_TEXT = 0x1, OP_BINARY = 0x2, OP_CLOSE = 0x8, OP_PING = 0x9,
                       OP_PONG = 0xA;
constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;
constexpr std::size_t MAX_CLOSE_REASON = MAX_CONTROL_PAYLOAD - 2;

bool is_control(std::uint8_t opcode) noexcept { return opcode >= 0x8; }

constexpr std::uint32_t CONTINUATION_MILLI_TOKENS = (1000 + CLIENT_FRAGMENTS_PER_TOKEN - 1) / CLIENT_FRAGMENTS_PER_TOKEN;

// Status codes a peer may put in a Close frame (RFC 6455 section 7.4, and the registry's
// 1012-1014); 1004-1006 and 1015 are reserved for other uses and never sent.
bool valid_close_code(std::uint16_t code) noexcept {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

}  // namespace

std::optional<ReaderRefusal> ClientReader::refuse(CloseCode code, std::string reason, ReaderLimit limit) {
  refused_ = ReaderRefusal{code, std::string(utf8_prefix(reason, MAX_CLOSE_REASON)), limit};
  message_.clear();
  message_.shrink_to_fit();
  control_.clear();
  return refused_;
}

std::size_t ClientReader::header_needed() const noexcept {
  if (header_len_ < 2) return 2;
  const std::uint8_t len7 = header_[1] & 0x7F;
  const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const std::size_t mask = (header_[1] & 0x80) ? 4 : 0;
  return 2 + ext + mask;
}

std::optional<ReaderRefusal> ClientReader::take_token(Clock::time_point now, std::uint32_t milli) {
  if (now > refilled_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - refilled_).count();
    const std::uint64_t topped = milli_tokens_ + static_cast<std::uint64_t>(elapsed) * CLIENT_FRAMES_PER_SECOND;
    milli_tokens_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(topped, CLIENT_FRAME_BURST * 1000));
    refilled_ = now;
  }
  if (milli_tokens_ < milli)
    return refuse(CloseCode::policy_violation,
                  "too many messages: at most " + std::to_string(CLIENT_FRAMES_PER_SECOND) + " a second",
                  ReaderLimit::message_rate);
  milli_tokens_ -= milli;
  return std::nullopt;
}

std::optional<ReaderRefusal> ClientReader::start_frame(Clock::time_point now) {
  const std::uint8_t b0 = header_[0], b1 = header_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0F;
  if ((b0 & 0x70) != 0) return refuse(CloseCode::protocol_error, "reserved bits set (no extension was agreed)");
  if ((b1 & 0x80) == 0) return refuse(CloseCode::protocol_error, "client frames must be masked");
  const std::uint8_t len7 = b1 & 0x7F;
  std::uint64_t length = len7;
  std::size_t at = 2;
  if (len7 == 126) {
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
    at = 4;
  } else if (len7 == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
    at = 10;
    if (length >> 63) return refuse(CloseCode::protocol_error, "frame length out of range");
  }
  std::copy(header_ + at, header_ + at + 4, mask_);

  // Why a token per message and per control frame: each costs the session a wake-up and a
  // parse, a filter message an index update and a Ping a write; a client that sends
  // faster than a few a second for longer than its burst is not a client we serve. Why a
  // share of one per further fragment: every frame costs a parse however small, and a
  // message's size bound does not stop empty continuations, so without a price a client
  // could keep a worker busy with them for ever. The share is small because clients such
  // as Beast's cut long messages into 4 KiB frames.
  if (auto refusal = take_token(now, opcode_ == OP_CONTINUATION ? CONTINUATION_MILLI_TOKENS : 1000)) return refusal;

  switch (opcode_) {
    case OP_TEXT:
    case OP_CONTINUATION:
      if (opcode_ == OP_TEXT && in_message_)
        return refuse(CloseCode::protocol_error, "new message before the previous one ended");
      if (opcode_ == OP_CONTINUATION && !in_message_)
        return refuse(CloseCode::protocol_error, "continuation frame without a message");
      if (length > MAX_CLIENT_MESSAGE_BYTES - message_.size())
        return refuse(CloseCode::policy_violation,
                      "message too big: at most " + std::to_string(MAX_CLIENT_MESSAGE_BYTES) + " bytes",
                      ReaderLimit::message_size);
      in_message_ = true;
      message_.reserve(message_.size() + static_cast<std::size_t>(length));
      break;
    case OP_BINARY:
      return refuse(CloseCode::unsupported_data, "binary messages are not accepted");
    case OP_CLOSE:
    case OP_PING:
    case OP_PONG:
      if (!fin_) return refuse(CloseCode::protocol_error, "fragmented control frame");
      if (length > MAX_CONTROL_PAYLOAD) return refuse(CloseCode::protocol_error, "control frame too long");
      control_.clear();
      break;
    default:
      return refuse(CloseCode::protocol_error, "unknown opcode");
  }
  remaining_ = length;
  mask_at_ = 0;
  in_payload_ = true;
  header_len_ = 0;
  return std::nullopt;
}

std::optional<ReaderRefusal> ClientReader::end_frame(std::vector<ClientItem>& out) {
  in_payload_ = false;
  switch (opcode_) {
    case OP_PING:
      out.push_back({ClientItem::Kind::ping, control_, std::nullopt});
      return std::nullopt;
    case OP_PONG:
      out.push_back({ClientItem::Kind::pong, control_, std::nullopt});
      return std::nullopt;
    case OP_CLOSE: {
      if (control_.size() == 1) return refuse(CloseCode::protocol_error, "close frame of one byte");
      std::optional<std::uint16_t> code;
      if (control_.size() >= 2) {
        code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                          static_cast<unsigned char>(control_[1]));
        if (!valid_close_code(*code)) return refuse(CloseCode::protocol_error, "invalid close code");
        if (!valid_utf8(std::string_view(control_).substr(2)))
          return refuse(CloseCode::invalid_payload, "close reason is not valid UTF-8");
      }
      out.push_back({ClientItem::Kind::close, control_, code});
      return std::nullopt;
    }
    default:
      break;
  }
  if (!fin_) return std::nullopt;  // more fragments to come
  in_message_ = false;
  if (!valid_utf8(message_)) return refuse(CloseCode::invalid_payload, "text message is not valid UTF-8");
  out.push_back({ClientItem::Kind::text, std::move(message_), std::nullopt});
  message_ = std::string();
  return std::nullopt;
}

std::optional<ReaderRefusal> ClientReader::feed(std::string_view bytes, Clock::time_point now,
                                                std::vector<ClientItem>& out) {
  if (refused_) return refused_;
  while (!bytes.empty()) {
    if (!in_payload_) {
      // Header bytes one step at a time: the length and the mask bit decide how many follow.
      while (!bytes.empty() && header_len_ < header_needed()) {
        header_[header_len_++] = static_cast<std::uint8_t>(bytes.front());
        bytes.remove_prefix(1);
      }
      if (header_len_ < header_needed()) return std::nullopt;
      if (auto refusal = start_frame(now)) return refusal;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    std::string& into = is_control(opcode_) ? control_ : message_;
    const std::size_t from = into.size();
    into.append(bytes.substr(0, take));
    for (std::size_t i = from; i < into.size(); ++i) into[i] = static_cast<char>(into[i] ^ mask_[mask_at_++ & 3]);
    bytes.remove_prefix(take);
    remaining_ -= take;
    if (remaining_ > 0) return std::nullopt;
    if (auto refusal = end_frame(out)) return refusal;
  }
  return std::nullopt;
}

std::string close_frame(std::optional<std::uint16_t> code, std::string_view reason) {
  std::string payload;
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xFF));
    payload.append(utf8_prefix(reason, MAX_CLOSE_REASON));
  }
  std::uint8_t header[MAX_FRAME_HEADER];
  const std::size_t n = write_frame_header(Opcode::close, payload.size(), header);
  return std::string(reinterpret_cast<const char*>(header), n) + payload;
}

std::string pong_frame(std::string_view payload) {
  std::uint8_t header[MAX_FRAME_HEADER];
  const std::size_t n = write_frame_header(Opcode::pong, payload.size(), header);
  return std::string(reinterpret_cast<const char*>(header), n) + std::string(payload);
}

}  // namespace tarnwheel::ws
