// wire.cpp -- the WebSocket opening handshake's accept value.
#include "ws_server/wire.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

namespace tarnwheel::ws {

std::string accept_key(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  namespace detail = boost::beast::detail;
  detail::sha1_context ctx;
  detail::init(ctx);
  // Key bytes go first and the GUID after, because the digest is taken over their concatenation in
  // that order.
  detail::update(ctx, key.data(), key.size());
  detail::update(ctx, guid.data(), guid.size());
  char digest[detail::sha1_context::digest_size];
  detail::finish(ctx, digest);
  // A 20-byte SHA-1 digest needs 4*ceil(20/3) = 28 base64 characters, padding included.
  std::string out(detail::base64::encoded_size(sizeof digest), '\0');
  // Trims the string to the length that encode reports having written.
  out.resize(detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

}  // namespace tarnwheel::ws
