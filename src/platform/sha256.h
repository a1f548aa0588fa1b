// SHA-256 over streamed bytes, written as 64 lowercase hexadecimal digits.
#ifndef CORVELLE_PLATFORM_SHA256_H_
#define CORVELLE_PLATFORM_SHA256_H_

#include <memory>
#include <string>
#include <string_view>

namespace corvelle::platform {

// Incremental hasher; one instance per stream, not safe for concurrent use.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest in lowercase hex; the hasher must not be updated afterwards.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The lowercase hex SHA-256 of bytes in one call.
std::string Sha256Hex(std::string_view bytes);

}  // namespace corvelle::platform

#endif  // CORVELLE_PLATFORM_SHA256_H_
