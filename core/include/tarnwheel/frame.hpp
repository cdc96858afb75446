// frame.hpp -- reading translator frames (4-byte little-endian length, then the payload)
// from any byte stream, with a bounded read-ahead buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwheel {

// Largest payload length a frame may announce.
inline constexpr std::uint32_t MAX_FRAME_BYTES = 4194304;

struct FrameError {
  std::string message;
};
struct EndOfStream {};
struct Frame {
  std::string_view payload;  // valid until the next step of the same FrameReader
};
using FrameOutcome = std::variant<Frame, EndOfStream, FrameError>;

// Per-connection state of frame reading: a fixed read-ahead buffer, and a buffer for the
// one frame too large for it. The reader does no I/O itself: next() says what the buffered
// bytes give and, when they give nothing yet, where the next bytes must go; whoever owns
// the stream reads them there and reports them with received(), or the read's failure with
// ended(). read_frame below does this over any asynchronous stream; the fuzz target drives
// the same steps synchronously over memory.
//
// Memory bound: kReadAhead bytes for the life of the connection, plus at most one frame of
// up to MAX_FRAME_BYTES while that frame is being read or handled (released by the next
// step). Frames that fit the read-ahead buffer are returned in place, without a copy; each
// read takes whatever the stream has ready, so a burst of small frames costs one system
// call rather than two per frame. A frame too large for it gets a buffer of exactly its
// size, and the reads for it stop exactly at its end.
class FrameReader {
 public:
  // Larger than a Unix socket's default send buffer, so that one read takes everything the
  // translator has written: at the maximum rate one read is one pass of the subscribers'
  // dispatchers, and the more events a pass holds, the more messages each subscriber
  // gets per write (a subscriber wanting 2 % of the events: 3 per write with 64 KiB
  // reads, 10-20 with 256 KiB).
  static constexpr std::size_t kReadAhead = 256 * 1024;

  // Read at most `size` bytes into `into`, then call received() (or ended()).
  struct NeedBytes {
    char* into;
    std::size_t size;
  };
  using Step = std::variant<Frame, FrameError, NeedBytes>;

  // The next frame when the bytes received hold it whole; FrameError when its length
  // prefix exceeds MAX_FRAME_BYTES (refused before anything is allocated for it; the
  // stream must then be dropped); otherwise where the next bytes must go (never an empty
  // space). A frame returned stays valid until the next call.
  Step next();
  // `n` bytes were read into the space the last NeedBytes named.
  void received(std::size_t n) noexcept;
  // A read for the last NeedBytes failed with `ec`. End of stream before or inside a length
  // prefix is EndOfStream; inside a payload it is FrameError "early eof"; any other failure
  // is FrameError with the system's text.
  FrameOutcome ended(const boost::system::error_code& ec) const;

  // Bytes received into the read-ahead buffer but not yet returned as part of a frame.
  std::size_t buffered() const noexcept { return end_ - begin_; }

  // Whether the buffered bytes hold a whole frame (prefix and payload) that fits the
  // read-ahead buffer, so that the next read_frame returns it without reading the stream.
  // Meaningful between frames.
  bool has_complete_frame() const noexcept {
    if (buffered() < 4) return false;
    const std::uint32_t n = prefix();
    return n <= kReadAhead && buffered() - 4 >= n;
  }

 private:
  // Where the current frame stands: its length prefix not complete yet, its payload due in
  // the read-ahead buffer (`want_` bytes), or its payload due in `large_`.
  enum class Phase : std::uint8_t { prefix, payload, large_payload };

  const char* data() const noexcept { return buf_.get() + begin_; }
  std::uint32_t prefix() const noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(data());
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  }
  void consume(std::size_t n) noexcept {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // The free space of the read-ahead buffer, after moving the buffered bytes (less than the
  // frame being assembled) to the front so that every read offers all of it.
  NeedBytes free_space();

  std::unique_ptr<char[]> buf_;  // kReadAhead bytes, allocated on first use
  std::size_t begin_ = 0;        // buffered bytes are [begin_, end_)
  std::size_t end_ = 0;
  Phase phase_ = Phase::prefix;
  std::uint32_t want_ = 0;  // payload length of the frame being read
  // The frame being read or last returned, when it exceeds kReadAhead; `large_have_` bytes
  // of it have arrived. Not value-initialised: zeroing up to MAX_FRAME_BYTES before the
  // first byte arrives cost more than reading the frame, and committed every page of a
  // frame the translator may never send.
  std::unique_ptr<char[]> large_;
  std::uint32_t large_have_ = 0;
};

// Reads the next frame from `stream` (see FrameReader::next and ended for the outcomes).
// After a FrameError the stream must be dropped.
template <class AsyncReadStream>
boost::asio::awaitable<FrameOutcome> read_frame(AsyncReadStream& stream, FrameReader& reader) {
  namespace asio = boost::asio;
  for (;;) {
    FrameReader::Step step = reader.next();
    if (auto* need = std::get_if<FrameReader::NeedBytes>(&step)) {
      boost::system::error_code ec;
      const std::size_t got = co_await stream.async_read_some(asio::buffer(need->into, need->size),
                                                              asio::redirect_error(asio::use_awaitable, ec));
      reader.received(got);
      if (ec) co_return reader.ended(ec);
      continue;
    }
    if (auto* frame = std::get_if<Frame>(&step)) co_return *frame;
    co_return std::get<FrameError>(std::move(step));
  }
}

}  // namespace tarnwheel
