// frame_test.cpp -- read_frame over a scripted in-memory stream: chunking, limits, end of
// stream at every position, read errors, and read-ahead.
#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tarnwheel/frame.hpp"

namespace asio = boost::asio;
using boost::system::error_code;
using namespace tarnwheel;

namespace {

// An asynchronous byte stream that hands out the given chunks, one chunk (or as much of it
// as fits the caller's buffer) per read, and then fails every read with `end`.
class ScriptedStream {
 public:
  using executor_type = asio::any_io_executor;

  ScriptedStream(executor_type ex, std::vector<std::string> chunks, error_code end)
      : ex_(std::move(ex)), chunks_(chunks.begin(), chunks.end()), end_(end) {}

  executor_type get_executor() const { return ex_; }
  int reads() const { return reads_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          ++reads_;
          error_code ec;
          std::size_t n = 0;
          if (chunks_.empty()) {
            ec = end_;
          } else {
            n = asio::buffer_copy(bufs, asio::buffer(chunks_.front()));
            chunks_.front().erase(0, n);
            if (chunks_.front().empty()) chunks_.pop_front();
          }
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::deque<std::string> chunks_;
  error_code end_;
  int reads_ = 0;
};

std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24 & 0xFF)};
  return out.append(payload);
}

std::vector<std::string> chunks_of(const std::string& bytes, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bytes.size(); i += size) out.push_back(bytes.substr(i, size));
  return out;
}

struct ReadLog {
  std::vector<std::string> outcomes;  // "frame <payload>", then "end" or "error <message>"
  int reads = 0;
};

// Calls read_frame until it returns anything but a frame.
ReadLog read_all(std::vector<std::string> chunks, error_code end = asio::error::eof) {
  asio::io_context io;
  ScriptedStream stream(io.get_executor(), std::move(chunks), end);
  ReadLog run;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        FrameReader reader;
        for (;;) {
          FrameOutcome o = co_await read_frame(stream, reader);
          if (auto* f = std::get_if<Frame>(&o)) {
            run.outcomes.push_back("frame " + std::string(f->payload));
            continue;
          }
          run.outcomes.push_back(std::holds_alternative<EndOfStream>(o) ? "end"
                                                                        : "error " + std::get<FrameError>(o).message);
          co_return;
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  run.reads = stream.reads();
  return run;
}

const std::string kBig(FrameReader::kReadAhead + 1000, 'b');  // larger than the read-ahead buffer

}  // namespace

TEST(ReadFrame, SameFramesWhateverTheChunking) {
  const std::string bytes = frame("{\"a\":1}") + frame("") + frame(kBig) + frame("x") +
                            frame(std::string(FrameReader::kReadAhead, 'c')) + frame("tail");
  const std::vector<std::string> expected = {"frame {\"a\":1}", "frame ", "frame " + kBig, "frame x",
                                             "frame " + std::string(FrameReader::kReadAhead, 'c'), "frame tail",
                                             "end"};
  for (std::size_t size : {bytes.size(), std::size_t{1}, std::size_t{3}, std::size_t{4097}}) {
    EXPECT_EQ(read_all(chunks_of(bytes, size)).outcomes, expected) << "chunks of " << size;
  }
}

TEST(ReadFrame, LengthLimit) {
  const std::string max_payload(MAX_FRAME_BYTES, 'm');
  ReadLog ok = read_all({frame(max_payload)});
  ASSERT_EQ(ok.outcomes.size(), 2u);
  EXPECT_EQ(ok.outcomes[0].size(), 6 + MAX_FRAME_BYTES);
  EXPECT_EQ(ok.outcomes[1], "end");

  // Refused on the prefix alone: nothing further is read.
  for (auto [prefix, text] : {std::pair{std::string("\x01\x00\x40\x00", 4), "4194305"},
                              std::pair{std::string("\xFF\xFF\xFF\xFF", 4), "4294967295"}}) {
    ReadLog r = read_all({prefix, std::string(100, 'x')});
    EXPECT_EQ(r.outcomes,
              std::vector<std::string>{std::string("error frame ") + text + " bytes exceeds MAX_FRAME_BYTES=4194304"});
    EXPECT_EQ(r.reads, 1);
  }
}

// The stream ends after every possible byte count: inside a length prefix (or where a frame
// would begin) that is end of stream; inside a payload it is "early eof". Checked for frames
// that fit the read-ahead buffer and one that does not, whole or one byte per read.
TEST(ReadFrame, EndOfStreamAtEveryPosition) {
  const std::vector<std::string> payloads = {"ab", "", "cde", kBig};
  std::string bytes;
  std::vector<std::size_t> ends;  // offset where each frame ends
  for (const auto& p : payloads) {
    bytes += frame(p);
    ends.push_back(bytes.size());
  }
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    const bool big_middle = cut > ends[2] + 5 && cut < bytes.size() - 2 && cut % 997 != 0;
    if (big_middle) continue;  // inside the large payload: a sample of cuts is enough
    std::vector<std::string> expected;
    std::size_t start = 0;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      if (cut >= ends[i]) {
        expected.push_back("frame " + payloads[i]);
        start = ends[i];
        continue;
      }
      expected.push_back(cut < start + 4 ? "end" : "error early eof");
      break;
    }
    if (cut == bytes.size()) expected.push_back("end");
    const std::string head = bytes.substr(0, cut);
    EXPECT_EQ(read_all({head}).outcomes, expected) << "cut at " << cut;
    if (cut < 64) {
      EXPECT_EQ(read_all(chunks_of(head, 1)).outcomes, expected) << "bytewise, cut at " << cut;
    }
  }
}

TEST(ReadFrame, ReadErrorsCarryTheSystemText) {
  const error_code reset = asio::error::connection_reset;
  const std::string text = "error " + reset.message();
  EXPECT_EQ(read_all({}, reset).outcomes, std::vector<std::string>{text});
  EXPECT_EQ(read_all({frame("ok"), std::string("\x05\x00", 2)}, reset).outcomes,
            (std::vector<std::string>{"frame ok", text}));
  EXPECT_EQ(read_all({frame("ok").substr(0, 5)}, reset).outcomes, std::vector<std::string>{text});
  EXPECT_EQ(read_all({frame(kBig).substr(0, 100)}, reset).outcomes, std::vector<std::string>{text});
}

TEST(ReadFrame, SmallFramesShareReads) {
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += frame("{\"seq\":" + std::to_string(i) + "}");
  ReadLog r = read_all({burst});
  ASSERT_EQ(r.outcomes.size(), 1001u);
  EXPECT_EQ(r.outcomes[999], "frame {\"seq\":999}");
  EXPECT_EQ(r.outcomes[1000], "end");
  // 1000 frames (about 15 KiB) arrive in one read; the next read reports the end.
  EXPECT_EQ(r.reads, 2);
}
