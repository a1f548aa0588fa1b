// Helpers shared by the test suites: a temporary folder, a small blocking
// HTTP client for tests over a real listener, and a server runner.
#ifndef CORVELLE_TESTS_TESTING_TESTING_H_
#define CORVELLE_TESTS_TESTING_TESTING_H_

#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace corvelle::testing {

// A fresh folder under the system's temporary folder, removed with all its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ClientResponse {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
  std::string Header(const std::string& name) const;
};

// One connection to 127.0.0.1:port, kept alive between requests unless the
// server closes it (then the next request reconnects). Not safe for
// concurrent use; make one client per thread.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);
  ~HttpClient();

  // Sends one request and reads the whole answer. HEAD answers have no body.
  Result<ClientResponse> Do(const std::string& method, const std::string& target,
                            const std::map<std::string, std::string>& headers = {},
                            const std::string& body = "");
  Result<ClientResponse> Get(const std::string& target,
                             const std::map<std::string, std::string>& headers = {}) {
    return Do("GET", target, headers);
  }
  // Sends raw bytes and reads until the server closes the connection.
  Result<std::string> Raw(const std::string& bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs a server's blocking Start on a thread and shuts it down at the end.
// `start` is the blocking serve call, `shutdown` the graceful stop.
class ServerRunner {
 public:
  ServerRunner(std::function<Status()> start,
               std::function<Status(std::chrono::steady_clock::time_point)> shutdown);
  ~ServerRunner();

 private:
  std::function<Status(std::chrono::steady_clock::time_point)> shutdown_;
  std::thread thread_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace corvelle::testing

#endif  // CORVELLE_TESTS_TESTING_TESTING_H_
