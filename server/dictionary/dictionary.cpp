// dictionary.cpp -- the built-in zstd dictionary, the zstd frame of an event's JSON text
// and the decompression of such frames.
#include "dictionary.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>

#ifdef TARNWHEEL_WITH_DICTIONARY
#include "dictionary_data.hpp"
#endif

namespace tarnwheel {
namespace {

constexpr std::size_t kStagingBytes = 32768;
constexpr std::string_view kNoDictionary = "zstd dictionary not vendored \xE2\x80\x94 compress=true unavailable";

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

Error zstd_error(std::size_t code) { return Error(ZSTD_getErrorName(code)); }

// Streams `input` through `cctx` (already set up) into one frame. The input goes in with
// ZSTD_e_continue first, at least once even when empty, so that zstd never learns its
// size: a first call with ZSTD_e_end would record the content size in the header (and
// make it single-segment), which is not the header subscribers are promised.
Result<std::string> stream_frame(ZSTD_CCtx* cctx, std::string_view input, char* staging) {
  std::string frame;
  frame.reserve(input.size() / 2);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  do {
    ZSTD_outBuffer out{staging, kStagingBytes, 0};
    const std::size_t rc = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue);
    if (ZSTD_isError(rc)) return zstd_error(rc);
    frame.append(staging, out.pos);
  } while (in.pos < in.size);
  for (;;) {
    ZSTD_outBuffer out{staging, kStagingBytes, 0};
    const std::size_t remaining = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return zstd_error(remaining);
    frame.append(staging, out.pos);
    if (remaining == 0) return frame;
    // Bytes announced but none delivered: a frame we cannot finish, not a loop forever.
    if (out.pos == 0) return Error("incomplete frame");
  }
}

struct CDictFree {
  void operator()(ZSTD_CDict* d) const noexcept { ZSTD_freeCDict(d); }
};

// The dictionary digested once at level 3 for all threads; null when there is no
// dictionary or zstd refuses it (compression then takes the fresh-context path, which
// reports zstd's own error).
const ZSTD_CDict* prepared_dictionary() {
  static const std::unique_ptr<ZSTD_CDict, CDictFree> cdict = []() -> std::unique_ptr<ZSTD_CDict, CDictFree> {
    const auto dict = zstd_dictionary();
    if (!dict) return nullptr;
    return std::unique_ptr<ZSTD_CDict, CDictFree>(ZSTD_createCDict(dict->data(), dict->size(), ZSTD_LEVEL));
  }();
  return cdict.get();
}

// Per-thread compression state for the prepared path: one context that references the
// shared dictionary, and the staging buffer. Created on a thread's first compression.
struct ThreadCompressor {
  CCtxPtr cctx;
  bool ready = false;
  std::unique_ptr<char[]> staging = std::make_unique<char[]>(kStagingBytes);
};

}  // namespace

std::optional<std::string_view> zstd_dictionary() {
#ifdef TARNWHEEL_WITH_DICTIONARY
  // Part of the program image: nothing to load, so first use is as safe as any other.
  return std::string_view(reinterpret_cast<const char*>(detail::kDictionaryData), detail::kDictionarySize);
#else
  return std::nullopt;
#endif
}

Result<std::string> compress_event_fresh(std::string_view json) {
  const auto dict = zstd_dictionary();
  if (!dict) return Error(std::string(kNoDictionary));
  CCtxPtr cctx(ZSTD_createCCtx());
  if (!cctx) return Error(ZSTD_getErrorString(ZSTD_error_memory_allocation));
  std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, ZSTD_LEVEL);
  if (ZSTD_isError(rc)) return zstd_error(rc);
  rc = ZSTD_CCtx_loadDictionary(cctx.get(), dict->data(), dict->size());
  if (ZSTD_isError(rc)) return zstd_error(rc);
  const auto staging = std::make_unique<char[]>(kStagingBytes);
  return stream_frame(cctx.get(), json, staging.get());
}

// Same frame as compress_event_fresh, byte for byte (checked by the tests on a large
// corpus), without loading the dictionary per message: that load costs far more than
// compressing a few hundred bytes. The context lives per thread and references the
// dictionary prepared once; after a failure it is reset so no state leaks into the next frame.
Result<std::string> compress_event(std::string_view json) {
  const ZSTD_CDict* cdict = prepared_dictionary();
  if (cdict == nullptr) return compress_event_fresh(json);

  thread_local ThreadCompressor tc;
  if (!tc.ready) {
    tc.cctx.reset(ZSTD_createCCtx());
    if (!tc.cctx) return compress_event_fresh(json);
    std::size_t rc = ZSTD_CCtx_setParameter(tc.cctx.get(), ZSTD_c_compressionLevel, ZSTD_LEVEL);
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_refCDict(tc.cctx.get(), cdict);
    if (ZSTD_isError(rc)) return zstd_error(rc);
    tc.ready = true;
  }
  Result<std::string> frame = stream_frame(tc.cctx.get(), json, tc.staging.get());
  if (!frame) ZSTD_CCtx_reset(tc.cctx.get(), ZSTD_reset_session_only);
  return frame;
}

// ---------------------------------------------------------------------------------------
// Decompressor
// ---------------------------------------------------------------------------------------

struct Decompressor::State {
  ZSTD_DCtx* dctx = nullptr;
  ZSTD_DDict* ddict = nullptr;
  ~State() {
    ZSTD_freeDCtx(dctx);
    ZSTD_freeDDict(ddict);
  }
};

Decompressor::Decompressor() : Decompressor(zstd_dictionary().value_or(std::string_view())) {}

Decompressor::Decompressor(std::string_view dictionary) : s_(std::make_unique<State>()) {
  s_->dctx = ZSTD_createDCtx();
  if (!dictionary.empty()) s_->ddict = ZSTD_createDDict(dictionary.data(), dictionary.size());
}

Decompressor::~Decompressor() = default;

bool Decompressor::ready() const noexcept { return s_->dctx != nullptr && s_->ddict != nullptr; }

Result<std::string> Decompressor::decompress(std::string_view frame) {
  if (!ready()) return Error("no zstd dictionary in this build");
  // One message is exactly one whole frame; anything else (nothing at all, a cut-off
  // frame, bytes after it) is not a message.
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_size)) return zstd_error(frame_size);
  if (frame_size != frame.size()) return Error("bytes after the zstd frame");
  std::size_t room = std::clamp<std::size_t>(frame.size() * 8, 4096, MAX_DECOMPRESSED_BYTES);
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR)
    room = static_cast<std::size_t>(std::min<unsigned long long>(declared, MAX_DECOMPRESSED_BYTES));
  std::string out;
  for (;;) {
    out.resize(room);
    const std::size_t n =
        ZSTD_decompress_usingDDict(s_->dctx, out.data(), out.size(), frame.data(), frame.size(), s_->ddict);
    if (!ZSTD_isError(n)) {
      out.resize(n);
      return out;
    }
    if (ZSTD_getErrorCode(n) != ZSTD_error_dstSize_tooSmall) return zstd_error(n);
    if (room >= MAX_DECOMPRESSED_BYTES) return Error("decompressed message larger than 64 MiB");
    room = std::min(room * 2, MAX_DECOMPRESSED_BYTES);
  }
}

}  // namespace tarnwheel
