// The client of the maker's release service: fetches the list of released
// builds, so that the agent can tell the console about a newer version.
#ifndef CORVELLE_CLOUD_CLIENT_H_
#define CORVELLE_CLOUD_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cloud/transport.h"

namespace corvelle::cloud {

// The path of the release list under the service's base URL.
inline constexpr std::string_view kReleasesPath = "/api/v1/onprem/releases";
// Covers connecting, sending the request and reading the answer.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(20);
// Bytes of an answer body read at most; anything beyond is not read.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// The kind of the error for an answer outside the 2xx range (see APIError).
extern const Error ErrAPI;

// One released build, as the service lists it. Only Version and OS are used.
struct ReleaseItem {
  std::string Version;
  std::string OS;
  std::string Filename;
  std::int64_t SizeBytes = 0;
  std::string SHA256;
  std::string DownloadURL;
};

// An answer outside the 2xx range: its status and the fields of its error
// body (all empty when the body is not a valid error body).
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Title;
  std::string Detail;

  // Detail, else Title, else "request failed with status N"; followed by
  // " (Code)" when there is a code.
  std::string Error() const;
  // The error value carrying that message, of kind ErrAPI.
  corvelle::Error AsError() const;
};

// The APIError for a status and the raw answer body. A body that is not a
// valid error body ({"code","title","detail"}, all optional texts) leaves
// Code, Title and Detail empty.
APIError parseAPIError(int status, std::string_view body);

// Decodes a release list ({"items": [...]}). Keys are matched without regard
// to letter case, unknown keys are ignored, a missing or null "items" is an
// empty list, and a value of the wrong JSON type anywhere in a known field
// makes the whole answer invalid; the error says where.
Result<std::vector<ReleaseItem>> DecodeReleases(std::string_view body);

// Immutable after construction; safe for concurrent use.
class Client {
 public:
  // base_url is the service's address without a trailing slash.
  static std::shared_ptr<Client> New(std::string base_url);
  Client(std::string base_url, std::unique_ptr<Transport> http,
         std::chrono::milliseconds timeout = kRequestTimeout);

  // GET base URL + kReleasesPath with only "Accept: application/json", tied
  // to the stop token. Fails with:
  //   - a malformed base URL (not an absolute http or https URL);
  //   - the transport's error prefixed by "GET <url>: " (connection, TLS,
  //     the timeout with kind std::errc::timed_out, and cancellation, which
  //     stays IsCancelled());
  //   - an ErrAPI error for a status outside 2xx;
  //   - a decoding error, also for a body cut off at kMaxBodyBytes.
  Result<std::vector<ReleaseItem>> LatestReleases(std::stop_token stop) const;

 private:
  const std::string baseURL_;
  const std::unique_ptr<Transport> http_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace corvelle::cloud

#endif  // CORVELLE_CLOUD_CLIENT_H_
