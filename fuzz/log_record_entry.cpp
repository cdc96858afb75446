// log_record_entry.cpp -- the event log's record and value decoders on arbitrary bytes, as
// a damaged segment file would hand them over, with round trips of what they accept.
#include <cstring>
#include <string>
#include <string_view>

#include "entries.hpp"
#include "replay/entry.hpp"

namespace tarnwheel::fuzz {
namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// decode_value on `bytes`: what it accepts lies inside the bytes and accounts for all of them.
void check_value(std::string_view bytes) {
  auto v = replay::decode_value(bytes);
  if (!v) {
    FUZZ_CHECK(!v.error().message.empty());
    return;
  }
  FUZZ_CHECK(inside(v->did, bytes) && inside(v->json, bytes) && inside(v->zstd, bytes));
  std::size_t total = 3 + 8 + 16 + v->did.size() + v->json.size() + v->zstd.size();
  if (v->collection) {
    FUZZ_CHECK(inside(*v->collection, bytes));
    total += v->collection->size();
  }
  FUZZ_CHECK(total <= bytes.size());  // an absent collection's bytes are skipped, not shown
}

}  // namespace

void log_record_entry(Input data) {
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());

  // The bytes as a segment's records, walked the way the log reads them: a size from the
  // header, bounded by what is left, then the checksum. What decodes re-encodes to itself.
  std::string_view rest = bytes;
  while (rest.size() >= replay::RECORD_MIN_BYTES) {
    const std::uint64_t size = replay::record_size(rest);
    FUZZ_CHECK(size >= replay::RECORD_MIN_BYTES);
    if (size > rest.size()) break;
    const std::string_view one = rest.substr(0, size);
    auto rec = replay::decode_record(one);
    if (rec) {
      FUZZ_CHECK(inside(rec->value, one));
      std::string again;
      replay::append_record(again, rec->ordinal, one.substr(replay::RECORD_HEADER_BYTES + 8, replay::KEY_BYTES),
                            rec->value);
      FUZZ_CHECK(again == one);
      check_value(rec->value);
    }
    rest.remove_prefix(size);
  }
  check_value(bytes);

  // The bytes as an ordinal, a key and a value: the record made of them reads back, and a
  // change of the byte the input picks is caught.
  if (bytes.size() >= 2 + 8 + replay::KEY_BYTES) {
    std::uint64_t ordinal;
    std::memcpy(&ordinal, bytes.data() + 2, 8);
    const std::string_view key = bytes.substr(10, replay::KEY_BYTES);
    const std::string_view value = bytes.substr(10 + replay::KEY_BYTES);
    std::string rec;
    replay::append_record(rec, ordinal, key, value);
    auto back = replay::decode_record(rec);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back->ordinal == ordinal);
    FUZZ_CHECK(back->value == value);
    FUZZ_CHECK(replay::encode_key(back->key.run_max, back->key.seq) == key);
    const std::size_t at = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[0])) << 8 |
                            static_cast<unsigned char>(bytes[1])) % rec.size();
    rec[at] = static_cast<char>(rec[at] ^ 0x80);
    FUZZ_CHECK(!replay::decode_record(rec).ok());
  }
}

}  // namespace tarnwheel::fuzz
