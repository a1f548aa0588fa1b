// Stand-ins for the maker's release service in tests, both real listeners on
// 127.0.0.1: one that answers with a configured status and body, and one
// that accepts connections and never answers.
#ifndef CORVELLE_TESTS_CLOUD_FAKE_RELEASE_SERVICE_H_
#define CORVELLE_TESTS_CLOUD_FAKE_RELEASE_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvelle::http {
class HttpServer;
}

namespace corvelle::testing {

class ServerRunner;

// The project's HTTP server with one handler that records every request and
// answers it with the configured status and JSON body. Safe for concurrent use.
class FakeReleaseService {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::chrono::steady_clock::time_point at;                  // arrival
  };

  // Answers 200 with {"items":[]} until told otherwise.
  FakeReleaseService();
  ~FakeReleaseService();

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string URL() const;

  // Every later request is answered with this status and body (as
  // application/json), after the delay.
  void Answer(unsigned status, std::string body,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  std::vector<Seen> Requests() const;
  // Waits until at least n requests have arrived; false after the timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  unsigned status_ = 200;                      // guarded by mu_
  std::string body_ = "{\"items\":[]}";         // guarded by mu_
  std::chrono::milliseconds delay_{0};         // guarded by mu_
  std::vector<Seen> seen_;                     // guarded by mu_
  std::uint16_t port_ = 0;
  std::unique_ptr<http::HttpServer> server_;
  std::unique_ptr<ServerRunner> runner_;
};

// A TCP socket listening on 127.0.0.1 at a port of the system's choosing,
// which goes to *port. Aborts the test program when that fails.
int ListenOnLoopback(std::uint16_t* port);

// Accepts connections on 127.0.0.1, reads what clients send and never
// answers; the connections are closed when the object goes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string URL() const;
  // Waits until a whole request head (up to the blank line) has arrived;
  // false after the timeout.
  bool WaitForRequest(std::chrono::milliseconds timeout) const;

 private:
  void Loop();

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string received_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace corvelle::testing

#endif  // CORVELLE_TESTS_CLOUD_FAKE_RELEASE_SERVICE_H_
