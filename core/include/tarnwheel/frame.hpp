// frame.hpp -- reading translator frames (4-byte little-endian length, then the payload)
// from any asynchronous byte stream.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tarnwheel/ipc.hpp"

namespace tarnwheel {

struct FrameError {
  std::string message;
};
struct EndOfStream {};
struct Frame {
  std::string_view payload;  // valid until the next read_frame on the same FrameReader
};
using FrameOutcome = std::variant<Frame, EndOfStream, FrameError>;

// Per-connection state of read_frame: the buffer that holds the current frame.
class FrameReader {
 public:
  std::vector<char>& buffer() noexcept { return buf_; }

 private:
  std::vector<char> buf_;
};

// Reads the next frame. End of stream before or inside the length prefix is EndOfStream;
// inside the payload it is FrameError "early eof"; a length above MAX_FRAME_BYTES is
// refused before anything is allocated.
template <class AsyncReadStream>
boost::asio::awaitable<FrameOutcome> read_frame(AsyncReadStream& stream, FrameReader& reader) {
  namespace asio = boost::asio;
  std::array<unsigned char, 4> prefix{};
  boost::system::error_code ec;
  std::size_t got = co_await asio::async_read(stream, asio::buffer(prefix),
                                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return EndOfStream{};
  if (ec) co_return FrameError{ec.message()};
  (void)got;
  const std::uint32_t n = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 |
                          std::uint32_t(prefix[2]) << 16 | std::uint32_t(prefix[3]) << 24;
  if (n > MAX_FRAME_BYTES)
    co_return FrameError{fmt::format("frame {} bytes exceeds MAX_FRAME_BYTES={}", n, MAX_FRAME_BYTES)};
  auto& buf = reader.buffer();
  buf.resize(n);
  if (n == 0) co_return Frame{std::string_view{}};
  co_await asio::async_read(stream, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return FrameError{"early eof"};
  if (ec) co_return FrameError{ec.message()};
  co_return Frame{std::string_view(buf.data(), n)};
}

}  // namespace tarnwheel
