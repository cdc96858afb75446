// decode_event_entry.cpp -- decode_event on arbitrary bytes, with an encode/decode round
// trip of everything it accepts.
#include <string_view>

#include "entries.hpp"
#include "tarnwheel/event.hpp"

namespace tarnwheel::fuzz {
namespace {

// The reader holds "-0" as the signed integer 0, which is written back as "0" and read as
// the unsigned 0: the same number. Both sides are compared with every non-negative signed
// integer turned unsigned.
Value normalise(ValueView v) {
  switch (v.kind()) {
    case ValueKind::i64:
      return v.as_i64() >= 0 ? Value(static_cast<std::uint64_t>(v.as_i64())) : Value(v.as_i64());
    case ValueKind::array: {
      Value::Array elements;
      for (const ValueView e : v.elements()) elements.push_back(normalise(e));
      return Value(elements);
    }
    case ValueKind::object: {
      Value::Object members;
      for (const MemberView m : v.members()) members.emplace_back(std::string(m.key), normalise(m.value));
      return Value(members);
    }
    default: return Value(v);
  }
}

Event normalised(Event e) {
  if (e.commit && e.commit->record) e.commit->record = normalise(e.commit->record->view());
  return e;
}

}  // namespace

void decode_event_entry(Input data) {
  const std::string_view payload(reinterpret_cast<const char*>(data.data()), data.size());
  auto event = decode_event(payload);
  if (!event) {
    // Every refusal names where the reader stopped.
    FUZZ_CHECK(event.error().message.find(" at line ") != std::string::npos);
    return;
  }
  // What we accept we must be able to send, and a subscriber decoding what we send must
  // get the same event back.
  const std::string json = encode_event(*event);
  auto again = decode_event(json);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(normalised(*again) == normalised(*event));
  FUZZ_CHECK(encode_event(*again) == json);
}

}  // namespace tarnwheel::fuzz
