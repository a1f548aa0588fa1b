/*
 * Secure randomness from OpenSSL's RAND_bytes, plus helpers built on it: unbiased bounded
 * integers, version-4 UUID text and lowercase hex.
 */
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "platform/random.h"

namespace corvelle::platform {

Status RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return Ok();
  // On failure, the first queued OpenSSL error is put into the message.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error(std::string("secure random source failed: ") + buf);
  }
  return Ok();
}

Result<std::uint32_t> RandomBelow(std::uint32_t bound) {
  if (bound <= 1) return std::uint32_t{0};
  // Values at or above the largest multiple of bound are redrawn.
  const std::uint64_t range = std::uint64_t{1} << 32;
  // Example: bound 10 gives limit 4294967290, so the six draws from 4294967290 to 4294967295 are
  // redrawn and each digit keeps an equal share.
  const std::uint64_t limit = range - range % bound;
  for (;;) {
    std::uint8_t b[4];
    if (Status s = RandomBytes(b); !s) return s.error();
    // The four bytes are read big-endian into a value in [0, 2^32).
    const std::uint64_t v = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) |
                            (std::uint64_t{b[2]} << 8) | b[3];
    if (v < limit) return static_cast<std::uint32_t>(v % bound);
  }
}

std::string HexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string NewUUID() {
  std::uint8_t b[16];
  if (Status s = RandomBytes(b); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::abort();
  }
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10. The 32 hex
  // digits are then split 8-4-4-4-12.
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
  const std::string hex = HexLower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
         "-" + hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace corvelle::platform
