// stream_entry.cpp -- stream IDs from log keys, the heartbeat's text and the epoch file.
#include "fleet/stream_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>

namespace tarnwheel::fleet {
namespace {

// Flipping the top bit maps signed running maxima onto unsigned order: INT64_MIN becomes 0, -1
// becomes 2^63-1 and 0 becomes 2^63, so the first half of an ID sorts as the signed keys do.
constexpr std::uint64_t SIGN = std::uint64_t{1} << 63;
// Appended to the log directory path as given; the leading slash supplies the separator.
constexpr const char* EPOCH_FILE = "/fleet.epoch";

// Accepts only the whole of `s` as one number: trailing text fails the end check, a value past
// UINT64_MAX fails with result_out_of_range, and from_chars takes no sign or leading space.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Same whole-text rule as parse_u64, with a leading '-' allowed.
bool parse_i64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::optional<std::string> stream_id(const replay::Key& key) {
  // Example: run_max 5 and seq 7 give "9223372036854775813-7".
  const std::uint64_t hi = static_cast<std::uint64_t>(key.run_max) ^ SIGN;
  // Only run_max INT64_MIN with seq 0 yields hi 0 here, hence "0-0".
  if (hi == 0 && key.seq == 0) return std::nullopt;
  return fmt::format("{}-{}", hi, key.seq);
}

std::optional<replay::Key> key_of_stream_id(std::string_view id) {
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::uint64_t hi = 0, lo = 0;
  // An ID with extra dashes such as "1-2-3" fails, since its second half "2-3" is not a whole
  // number.
  if (!parse_u64(id.substr(0, dash), hi) || !parse_u64(id.substr(dash + 1), lo)) return std::nullopt;
  // XOR with SIGN undoes stream_id, so a key survives the round trip unchanged.
  return replay::Key{static_cast<std::int64_t>(hi ^ SIGN), lo};
}

std::string resume_id(const std::optional<replay::Key>& key) {
  if (!key) return "0-0";
  // Unlike stream_id, "0-0" is a valid result here, since XREAD accepts it as a position.
  return fmt::format("{}-{}", static_cast<std::uint64_t>(key->run_max) ^ SIGN, key->seq);
}

std::string encode_heartbeat(const Heartbeat& h) {
  // The "-" placeholders keep exactly four space-separated fields, so a missing key is told apart
  // from a malformed text.
  if (!h.newest) return fmt::format("{} - - {}", h.epoch, h.writer_ms);
  return fmt::format("{} {} {} {}", h.epoch, h.newest->run_max, h.newest->seq, h.writer_ms);
}

std::optional<Heartbeat> decode_heartbeat(std::string_view text) {
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    const auto space = text.find(' ');
    // Fields 0 to 2 must be followed by a space and field 3 must not: "1 - - 5" parses, while "1 -
    // 5" and "1 - - 5 6" do not.
    if ((space == std::string_view::npos) != (i == 3)) return std::nullopt;
    parts[i] = text.substr(0, space);
    text = i == 3 ? std::string_view() : text.substr(space + 1);
  }
  Heartbeat h;
  if (!parse_u64(parts[0], h.epoch) || !parse_i64(parts[3], h.writer_ms)) return std::nullopt;
  // A single "-" is not treated as an absent key; it fails the number parse below.
  if (parts[1] == "-" && parts[2] == "-") return h;
  replay::Key k;
  if (!parse_i64(parts[1], k.run_max) || !parse_u64(parts[2], k.seq)) return std::nullopt;
  h.newest = k;
  return h;
}

std::string heartbeat_key(std::string_view stream) { return fmt::format("{}:writer", stream); }

std::string epoch_text(std::uint64_t epoch) { return std::to_string(epoch); }

std::optional<std::uint64_t> parse_epoch(std::string_view text) {
  std::uint64_t e = 0;
  // Zero is refused, matching new_epoch, which never returns it.
  if (!parse_u64(text, e) || e == 0) return std::nullopt;
  return e;
}

std::optional<std::uint64_t> load_epoch(const std::string& log_path) {
  std::ifstream in(log_path + EPOCH_FILE);
  std::string line;
  // Only the first line is read; a missing or empty file gives nullopt.
  if (!in || !std::getline(in, line)) return std::nullopt;
  return parse_epoch(line);
}

Result<void> store_epoch(const std::string& log_path, std::uint64_t epoch) {
  const std::string path = log_path + EPOCH_FILE;
  const std::string temporary = path + ".new";
  const std::string text = epoch_text(epoch) + "\n";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("cannot write {}: {}", temporary, std::strerror(errno)));
  // A short write counts as failure, and fsync runs before the rename so that the renamed file
  // already holds the whole text.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close may overwrite errno, so the error from write or fsync is kept first.
  const int saved = errno;
  ::close(fd);
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0)
    return Error(fmt::format("cannot write {}: {}", path, std::strerror(written ? errno : saved)));
  return {};
}

std::uint64_t new_epoch() {
  std::random_device rd;
  std::uint64_t e = 0;
  while (e == 0) e = (std::uint64_t{rd()} << 32) ^ rd();
  return e;
}

}  // namespace tarnwheel::fleet
