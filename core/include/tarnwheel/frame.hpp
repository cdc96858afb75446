// frame.hpp -- reading translator frames (4-byte little-endian length, then the payload)
// from any asynchronous byte stream, with a bounded read-ahead buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace tarnwheel {

// Largest payload length a frame may announce.
inline constexpr std::uint32_t MAX_FRAME_BYTES = 4194304;

struct FrameError {
  std::string message;
};
struct EndOfStream {};
struct Frame {
  std::string_view payload;  // valid until the next read_frame on the same FrameReader
};
using FrameOutcome = std::variant<Frame, EndOfStream, FrameError>;

// Per-connection state of read_frame: a fixed read-ahead buffer, and a buffer for the one
// frame too large for it.
//
// Memory bound: kReadAhead bytes for the life of the connection, plus at most one frame of
// up to MAX_FRAME_BYTES while that frame is being handled (released by the next call).
// Frames that fit the read-ahead buffer are returned in place, without a copy; each read
// takes whatever the stream has ready, so a burst of small frames costs one system call
// rather than two per frame.
class FrameReader {
 public:
  static constexpr std::size_t kReadAhead = 64 * 1024;

  // Bytes received but not yet returned as part of a frame.
  std::size_t buffered() const noexcept { return end_ - begin_; }

  // Whether the buffered bytes hold a whole frame (prefix and payload) that fits the
  // read-ahead buffer, so that the next read_frame returns it without reading the stream.
  bool has_complete_frame() const noexcept {
    if (buffered() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data());
    const std::uint32_t n = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                            std::uint32_t(p[3]) << 24;
    return n <= kReadAhead && buffered() - 4 >= n;
  }

 private:
  template <class AsyncReadStream>
  friend boost::asio::awaitable<FrameOutcome> read_frame(AsyncReadStream& stream, FrameReader& reader);

  const char* data() const noexcept { return buf_.get() + begin_; }
  void consume(std::size_t n) noexcept {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Reads once from `stream`, appending whatever it has ready to the buffered bytes. The
  // buffered bytes (less than the frame being assembled) first move to the front, so every
  // read offers the whole free space.
  template <class AsyncReadStream>
  boost::asio::awaitable<boost::system::error_code> fill(AsyncReadStream& stream) {
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kReadAhead);
    if (begin_ != 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    boost::system::error_code ec;
    const std::size_t got = co_await stream.async_read_some(
        boost::asio::buffer(buf_.get() + end_, kReadAhead - end_),
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    end_ += got;
    co_return ec;
  }

  std::unique_ptr<char[]> buf_;  // kReadAhead bytes, allocated on first use
  std::size_t begin_ = 0;        // buffered bytes are [begin_, end_)
  std::size_t end_ = 0;
  std::vector<char> large_;      // the current frame when it exceeds kReadAhead
};

// Reads the next frame. End of stream before or inside the length prefix is EndOfStream;
// inside the payload it is FrameError "early eof"; other read failures are FrameError with
// the system's text. A length above MAX_FRAME_BYTES is refused before anything is allocated
// for it. After a FrameError the stream must be dropped.
template <class AsyncReadStream>
boost::asio::awaitable<FrameOutcome> read_frame(AsyncReadStream& stream, FrameReader& reader) {
  namespace asio = boost::asio;
  std::vector<char>().swap(reader.large_);  // the previous frame has been handled

  while (reader.buffered() < 4) {
    const boost::system::error_code ec = co_await reader.fill(stream);
    if (ec == asio::error::eof) co_return EndOfStream{};
    if (ec) co_return FrameError{ec.message()};
  }
  const auto* prefix = reinterpret_cast<const unsigned char*>(reader.data());
  const std::uint32_t n = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 |
                          std::uint32_t(prefix[2]) << 16 | std::uint32_t(prefix[3]) << 24;
  if (n > MAX_FRAME_BYTES)
    co_return FrameError{fmt::format("frame {} bytes exceeds MAX_FRAME_BYTES={}", n, MAX_FRAME_BYTES)};
  reader.consume(4);

  if (n <= FrameReader::kReadAhead) {
    while (reader.buffered() < n) {
      const boost::system::error_code ec = co_await reader.fill(stream);
      if (ec == asio::error::eof) co_return FrameError{"early eof"};
      if (ec) co_return FrameError{ec.message()};
    }
    const std::string_view payload(reader.data(), n);
    reader.consume(n);  // the bytes stay in place until the next call reads again
    co_return Frame{payload};
  }

  // Too large for the read-ahead buffer: its own buffer of exactly n bytes, and reads that
  // stop exactly at the end of the frame.
  auto& large = reader.large_;
  large.resize(n);
  const std::size_t have = reader.buffered();
  std::memcpy(large.data(), reader.data(), have);
  reader.consume(have);
  boost::system::error_code ec;
  co_await asio::async_read(stream, asio::buffer(large.data() + have, n - have),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return FrameError{"early eof"};
  if (ec) co_return FrameError{ec.message()};
  co_return Frame{std::string_view(large.data(), n)};
}

}  // namespace tarnwheel
