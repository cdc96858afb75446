// frame.cpp -- the steps of frame reading over the read-ahead buffer (see frame.hpp).
#include "tarnwheel/frame.hpp"

#include <cstring>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

namespace tarnwheel {

FrameReader::Step FrameReader::next() {
  if (phase_ == Phase::large_payload) {
    if (large_have_ < want_) return NeedBytes{large_.get() + large_have_, want_ - large_have_};
    phase_ = Phase::prefix;
    return Frame{std::string_view(large_.get(), want_)};
  }
  if (phase_ == Phase::prefix) {
    large_.reset();  // the previous frame has been handled
    if (buffered() < 4) return free_space();
    const std::uint32_t n = prefix();
    if (n > MAX_FRAME_BYTES)
      return FrameError{fmt::format("frame {} bytes exceeds MAX_FRAME_BYTES={}", n, MAX_FRAME_BYTES)};
    consume(4);
    want_ = n;
    if (n > kReadAhead) {
      // Too large for the read-ahead buffer, which holds less than n bytes: they move to the
      // frame's own buffer, and the rest is read straight into it.
      large_ = std::make_unique_for_overwrite<char[]>(n);
      large_have_ = static_cast<std::uint32_t>(buffered());
      std::memcpy(large_.get(), data(), large_have_);
      consume(large_have_);
      phase_ = Phase::large_payload;
      return NeedBytes{large_.get() + large_have_, n - large_have_};
    }
    phase_ = Phase::payload;
  }
  if (buffered() < want_) return free_space();
  const std::string_view payload(data(), want_);
  consume(want_);  // the bytes stay in place until the next step reads again
  phase_ = Phase::prefix;
  return Frame{payload};
}

FrameOutcome FrameReader::ended(const boost::system::error_code& ec) const {
  if (ec != boost::asio::error::eof) return FrameError{ec.message()};
  if (phase_ == Phase::prefix) return EndOfStream{};
  return FrameError{"early eof"};
}

void FrameReader::received(std::size_t n) noexcept {
  if (phase_ == Phase::large_payload) {
    large_have_ += static_cast<std::uint32_t>(n);
  } else {
    end_ += n;
  }
}

FrameReader::NeedBytes FrameReader::free_space() {
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kReadAhead);
  if (begin_ != 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return NeedBytes{buf_.get() + end_, kReadAhead - end_};
}

}  // namespace tarnwheel
