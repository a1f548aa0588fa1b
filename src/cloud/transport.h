// The HTTP transport under the release-service client: one GET with a
// whole-request timeout, a cap on the body, and cancellation. Each platform
// supplies one implementation (libcurl on Linux).
#ifndef CORVELLE_CLOUD_TRANSPORT_H_
#define CORVELLE_CLOUD_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvelle::cloud {

struct HttpGet {
  std::string url;                   // absolute http or https URL
  std::vector<std::string> headers;  // "Name: value"; the only headers set
  std::chrono::milliseconds timeout{0};  // connection, request and reading of the answer
  std::size_t body_limit = 0;            // bytes of the answer body read at most
};

struct HttpAnswer {
  int status = 0;    // of the final answer, after redirects
  std::string body;  // at most body_limit bytes
  bool cut_off = false;  // the body went on past body_limit and the rest was not read
};

// Safe for concurrent use: every Get is independent.
class Transport {
 public:
  virtual ~Transport() = default;

  // Sends the request and reads the answer. Fails with Error::Cancelled()
  // as soon as the stop token fires (a request in flight is abandoned at
  // once), with an error of kind std::errc::timed_out when the timeout
  // passes, and with the transport's own message on any other failure
  // (connection, TLS and certificate checks, malformed answer). Any status
  // code is a successful answer.
  virtual Result<HttpAnswer> Get(std::stop_token stop, const HttpGet& request) const = 0;
};

// The platform's transport. HTTPS certificates and host names are verified;
// only http and https are spoken, also across redirects.
std::unique_ptr<Transport> NewTransport();

}  // namespace corvelle::cloud

#endif  // CORVELLE_CLOUD_TRANSPORT_H_
