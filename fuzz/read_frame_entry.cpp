// read_frame_entry.cpp -- FrameReader's steps, driven synchronously over memory in read
// sizes the input chooses (as read_frame drives them over a socket), checked against a
// plain parse of the same bytes.
#include <algorithm>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "entries.hpp"
#include "tarnwheel/frame.hpp"

namespace tarnwheel::fuzz {
namespace {

// The bytes handed out as a stream would: read i gives at most sizes[i % sizes.size()]
// bytes (all that fits when `sizes` is empty); 0 means end of stream.
class ChunkedBytes {
 public:
  ChunkedBytes(std::string_view bytes, std::vector<std::size_t> sizes) : bytes_(bytes), sizes_(std::move(sizes)) {}

  std::size_t read(char* into, std::size_t size) {
    std::size_t n = std::min(size, bytes_.size() - pos_);
    if (!sizes_.empty()) n = std::min(n, sizes_[reads_++ % sizes_.size()]);
    std::memcpy(into, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::vector<std::size_t> sizes_;
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
};

// read_frame's loop, synchronously. A reader that said it holds a complete frame must give
// it without asking for bytes.
FrameOutcome next_frame(ChunkedBytes& in, FrameReader& reader) {
  const bool complete = reader.has_complete_frame();
  for (;;) {
    FrameReader::Step step = reader.next();
    if (auto* need = std::get_if<FrameReader::NeedBytes>(&step)) {
      FUZZ_CHECK(!complete);
      FUZZ_CHECK(need->size > 0);
      const std::size_t n = in.read(need->into, need->size);
      if (n == 0) return reader.ended(boost::asio::error::eof);
      reader.received(n);
      FUZZ_CHECK(reader.buffered() <= FrameReader::kReadAhead);
      continue;
    }
    if (auto* frame = std::get_if<Frame>(&step)) return *frame;
    return std::get<FrameError>(std::move(step));
  }
}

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

  ChunkedBytes in(bytes, std::move(sizes));
  FrameReader reader;
  std::size_t seen = 0;
  for (;;) {
    const FrameOutcome got = next_frame(in, reader);
    FUZZ_CHECK(seen < expected.size());
    const FrameOutcome& want = expected[seen++];
    FUZZ_CHECK(got.index() == want.index());
    if (auto* f = std::get_if<Frame>(&got)) {
      FUZZ_CHECK(f->payload == std::get<Frame>(want).payload);
      // The payload is the reader's own copy, never the caller's bytes.
      FUZZ_CHECK(f->payload.empty() || f->payload.data() < bytes.data() ||
                 f->payload.data() >= bytes.data() + bytes.size());
      continue;
    }
    if (auto* e = std::get_if<FrameError>(&got)) FUZZ_CHECK(e->message == std::get<FrameError>(want).message);
    break;
  }
  FUZZ_CHECK(seen == expected.size());
}

}  // namespace tarnwheel::fuzz
