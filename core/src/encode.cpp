// encode.cpp -- encode_event: the compact JSON text subscribers receive for one event.
#include <charconv>
#include <string>
#include <string_view>

#include "tarnwheel/event.hpp"
#include "tarnwheel/text.hpp"

namespace tarnwheel {
namespace {

// Writes `s` as a JSON string.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  append_json_body(out, s);
  out += '"';
}

template <class Int>
void write_integer(std::string& out, Int v) {
  // Twenty-four bytes hold any 64-bit integer (at most 20 digits and a sign), so to_chars cannot
  // run out of room and r.ptr marks the end of the digits written.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes the node at `p` (tarnwheel/json.hpp) as JSON; returns the end of the node. Objects
// are held sorted by key, so their members are written in the order held.
const char* write_node(std::string& out, const char* p) {
  namespace flat = detail::flat;
  // The first byte of a node is its tag; a tag at or above kSmallU64 holds the value itself in its
  // low seven bits (0 to 127), so the whole node is that one byte.
  const auto tag = static_cast<std::uint8_t>(*p);
  if (tag >= flat::kSmallU64) {
    write_integer(out, static_cast<std::uint64_t>(tag & 0x7F));
    return p + 1;
  }
  if (tag >= flat::kSmallNeg) {
    // The small negative tags hold the magnitude in their low six bits, so these one-byte nodes
    // cover 0 down to -63.
    write_integer(out, -static_cast<std::int64_t>(tag & 0x3F));
    return p + 1;
  }
  switch (tag) {
    case flat::kNull: out += "null"; return p + 1;
    case flat::kFalse: out += "false"; return p + 1;
    case flat::kTrue: out += "true"; return p + 1;
    case flat::kU64: write_integer(out, flat::load_u64(p + 1)); return p + 9;
    // A signed value is stored as the raw bits of a u64 and cast back; both 64-bit forms take the
    // tag plus eight bytes.
    case flat::kI64: write_integer(out, static_cast<std::int64_t>(flat::load_u64(p + 1))); return p + 9;
    case flat::kF64: append_double(out, ValueView(p).as_f64()); return p + 9;
    case flat::kString: {
      // A string is the tag, a u32 byte length, and the bytes from kHeader on; they go through
      // write_string, so quotes and control characters are escaped.
      const std::uint32_t n = flat::load_u32(p + 1);
      write_string(out, std::string_view(p + flat::kHeader, n));
      return p + flat::kHeader + n;
    }
    case flat::kArray: {
      const char* q = p + flat::kHeader;
      // The u32 after an array's tag is the byte length of its contents, not an element count, so
      // elements are written until q reaches that end, with a comma before each but the first.
      const char* const end = q + flat::load_u32(p + 1);
      out += '[';
      if (q != end) {
        q = write_node(out, q);
        while (q != end) {
          out += ',';
          q = write_node(out, q);
        }
      }
      out += ']';
      return end;
    }
    // Any tag not matched above is read as an object whose members are a u32 key length, the key
    // bytes, then the value node.
    default: {
      const char* q = p + flat::kHeader;
      const char* const end = q + flat::load_u32(p + 1);
      out += '{';
      for (bool first = true; q != end; first = false) {
        if (!first) out += ',';
        const std::uint32_t k = flat::load_u32(q);
        write_string(out, std::string_view(q + 4, k));
        out += ':';
        q = write_node(out, q + 4 + k);
      }
      out += '}';
      return end;
    }
  }
}

// `,"key":` -- keys are fixed ASCII words that need no escaping.
void key(std::string& out, std::string_view k, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += k;
  out += "\":";
}

void write_commit(std::string& out, const Commit& c) {
  key(out, "rev", true);
  write_string(out, c.rev);
  key(out, "operation");
  write_string(out, to_string(c.operation));
  key(out, "collection");
  write_string(out, c.collection);
  key(out, "rkey");
  write_string(out, c.rkey);
  // An empty optional is left out rather than written as null; decode_event reads a missing field
  // and a null one the same.
  if (c.cid) {
    key(out, "cid");
    write_string(out, *c.cid);
  }
  if (c.record) {
    key(out, "record");
    write_node(out, c.record->view().bytes().data());
  }
}

void write_account(std::string& out, const Account& a) {
  key(out, "seq", true);
  write_integer(out, a.seq);
  key(out, "did");
  write_string(out, a.did);
  key(out, "time");
  write_string(out, a.time);
  key(out, "active");
  out += a.active ? "true" : "false";
  if (a.status) {
    key(out, "status");
    write_string(out, *a.status);
  }
}

void write_identity(std::string& out, const Identity& i) {
  key(out, "seq", true);
  write_integer(out, i.seq);
  key(out, "did");
  write_string(out, i.did);
  key(out, "time");
  write_string(out, i.time);
  if (i.handle) {
    key(out, "handle");
    write_string(out, *i.handle);
  }
}

}  // namespace

std::string encode_event(const Event& event) {
  std::string out;
  out.reserve(128);
  out += '{';
  key(out, "did", true);
  write_string(out, event.did);
  key(out, "time_us");
  write_integer(out, event.time_us);
  key(out, "kind");
  write_string(out, to_string(event.kind));
  // Payloads follow what the event holds, not its kind.
  if (event.commit) {
    key(out, "commit");
    // The write_* helpers start with a key that has no comma, so the braces around each payload
    // are added here.
    out += '{';
    write_commit(out, *event.commit);
    out += '}';
  }
  if (event.account) {
    key(out, "account");
    out += '{';
    write_account(out, *event.account);
    out += '}';
  }
  if (event.identity) {
    key(out, "identity");
    out += '{';
    write_identity(out, *event.identity);
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace tarnwheel
