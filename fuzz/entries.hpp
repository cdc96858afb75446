// entries.hpp -- one entry function per fuzz target. libFuzzer drivers (built with clang)
// and the corpus replay test (built with the ordinary compiler) call the same functions,
// so every corpus file keeps being checked by the normal test suite.
//
// An entry returns normally for any input it handles correctly; a broken invariant prints
// what failed and aborts, which both libFuzzer and the replay test report as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwheel::fuzz {

using Input = std::span<const std::uint8_t>;

// decode_event on the bytes; what it accepts must survive encode_event and decode again
// to an equal Event, and encode to the same text a second time.
void decode_event_entry(Input data);
#if TARNWHEEL_FUZZ_SIMDJSON
// decode_event on the bytes, then what it accepts through encode_event and back through
// simdjson: the text must be valid JSON that means exactly the event.
void encode_event_entry(Input data);
#endif
// FrameReader's steps driven synchronously over the bytes, handed out in read sizes the
// input chooses; the frames, and the way the stream ends, must match a plain reference parse.
void read_frame_entry(Input data);
// parse_subscribe_options on the bytes as a query, then build_wanted_set on both lists.
void subscribe_options_entry(Input data);
// load_config on the bytes as a TOML document.
void config_entry(Input data);
// The log filter parsers, checked against a straightforward model of the filter rules.
void log_filter_entry(Input data);
// The bytes as what a client sends on one connection to the subscriber listener, served in
// memory (http::serve_bytes).
void http_request_entry(Input data);
// parse_filter_message on the bytes, then the subscription built from what it accepts.
void filter_message_entry(Input data);
// The event log's record and value decoders on the bytes as a segment file's contents,
// with round trips of what they accept and a changed byte that must fail the checksum.
void log_record_entry(Input data);

struct Target {
  std::string_view name;  // also the corpus folder: fuzz/corpus/<name>/
  void (*entry)(Input);
};
inline constexpr Target kTargets[] = {
    {"decode_event", decode_event_entry},   {"read_frame", read_frame_entry},
    {"subscribe_options", subscribe_options_entry}, {"config", config_entry},
    {"log_filter", log_filter_entry},       {"http_request", http_request_entry},
    {"log_record", log_record_entry},       {"filter_message", filter_message_entry},
#if TARNWHEEL_FUZZ_SIMDJSON
    {"encode_event", encode_event_entry},
#endif
};

// The name of the input being checked, shown when a check fails (set by the replay test).
extern const char* current_input;

[[noreturn]] void fail(const char* file, int line, const char* what);

}  // namespace tarnwheel::fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::tarnwheel::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)
