// read_frame_entry.cpp -- read_frame over an in-memory stream whose read sizes the input
// chooses, checked against a plain parse of the same bytes.
#include <algorithm>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "entries.hpp"
#include "tarnwheel/frame.hpp"

namespace tarnwheel::fuzz {
namespace {

namespace asio = boost::asio;

// An AsyncReadStream over fixed bytes. Read i returns at most sizes[i % sizes.size()]
// bytes (everything requested when `sizes` is empty); at the end it reports eof.
// Completions are posted, never run inside the initiating call, as with a real socket.
class ChunkedStream {
 public:
  using executor_type = asio::any_io_executor;

  ChunkedStream(executor_type ex, std::string_view bytes, std::vector<std::size_t> sizes)
      : ex_(std::move(ex)), bytes_(bytes), sizes_(std::move(sizes)) {}

  executor_type get_executor() const { return ex_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (asio::buffer_size(bufs) != 0) {
            if (pos_ == bytes_.size()) {
              ec = asio::error::eof;
            } else {
              std::size_t limit = bytes_.size() - pos_;
              if (!sizes_.empty()) limit = std::min(limit, sizes_[reads_++ % sizes_.size()]);
              n = asio::buffer_copy(bufs, asio::buffer(bytes_.data() + pos_, limit));
              pos_ += n;
            }
          }
          auto ex = asio::get_associated_executor(handler, ex_);
          asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::string_view bytes_;
  std::vector<std::size_t> sizes_;
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
};

// The outcomes a correct reader gives for `bytes`, frame by frame.
std::vector<FrameOutcome> reference_parse(std::string_view bytes) {
  std::vector<FrameOutcome> out;
  std::size_t pos = 0;
  for (;;) {
    if (bytes.size() - pos < 4) {
      out.emplace_back(EndOfStream{});
      return out;
    }
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(bytes[pos + i]);
    pos += 4;
    if (n > MAX_FRAME_BYTES) {
      out.emplace_back(FrameError{fmt::format("frame {} bytes exceeds MAX_FRAME_BYTES={}", n, MAX_FRAME_BYTES)});
      return out;
    }
    if (bytes.size() - pos < n) {
      out.emplace_back(FrameError{"early eof"});
      return out;
    }
    out.emplace_back(Frame{bytes.substr(pos, n)});
    pos += n;
  }
}

}  // namespace

// Input layout: byte 0 modulo 8 is the number k of read-size bytes that follow (0: every
// read returns all it may); each of them gives a size of 1 to 256, times 128 when its top
// bit is set. The rest is the stream.
void read_frame_entry(Input data) {
  if (data.empty()) return;
  const std::size_t k = std::min<std::size_t>(data[0] % 8, data.size() - 1);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint8_t b = data[1 + i];
    sizes.push_back(((b & 0x7f) + 1u) * ((b & 0x80) ? 128u : 1u));
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()) + 1 + k, data.size() - 1 - k);
  const std::vector<FrameOutcome> expected = reference_parse(bytes);

  asio::io_context ioc;
  ChunkedStream stream(ioc.get_executor(), bytes, std::move(sizes));
  std::size_t seen = 0;
  bool finished = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        FrameReader reader;
        for (;;) {
          FrameOutcome got = co_await read_frame(stream, reader);
          FUZZ_CHECK(seen < expected.size());
          const FrameOutcome& want = expected[seen++];
          FUZZ_CHECK(got.index() == want.index());
          if (auto* f = std::get_if<Frame>(&got)) {
            FUZZ_CHECK(f->payload == std::get<Frame>(want).payload);
            // The payload must not alias the caller's buffer beyond the frame: it is the
            // reader's own copy or its own buffer.
            FUZZ_CHECK(f->payload.empty() || f->payload.data() < bytes.data() ||
                       f->payload.data() >= bytes.data() + bytes.size());
            continue;
          }
          if (auto* e = std::get_if<FrameError>(&got)) FUZZ_CHECK(e->message == std::get<FrameError>(want).message);
          finished = true;
          co_return;
        }
      },
      asio::detached);
  ioc.run();
  FUZZ_CHECK(finished);
  FUZZ_CHECK(seen == expected.size());
}

}  // namespace tarnwheel::fuzz
