// The cryptographically secure random source: raw bytes, uniform integers
// without modulo bias, and version-4 UUIDs.
#ifndef CORVELLE_PLATFORM_RANDOM_H_
#define CORVELLE_PLATFORM_RANDOM_H_

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace corvelle::platform {

// Fills out with secure random bytes. Safe for concurrent use.
Status RandomBytes(std::span<std::uint8_t> out);

// A uniform integer in [0, bound) drawn by rejection, so every value is
// equally likely. bound must be at least 1.
Result<std::uint32_t> RandomBelow(std::uint32_t bound);

// A random UUID (version 4) in canonical 36-character lowercase text.
// The secure source failing is rare enough that it aborts the process.
std::string NewUUID();

// Lowercase hexadecimal text of bytes, high nibble first.
std::string HexLower(std::span<const std::uint8_t> bytes);

}  // namespace corvelle::platform

#endif  // CORVELLE_PLATFORM_RANDOM_H_
