// The HTTP/1.1 listener: accepts connections, reads requests asynchronously
// with a read-header timeout, hands each request to the root handler on a
// worker thread, writes the answer (file regions with sendfile), keeps
// connections alive, and shuts down gracefully.
#ifndef CORVELLE_HTTP_SERVER_H_
#define CORVELLE_HTTP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/router.h"

namespace corvelle::http {

// The result of ListenAndServe after Shutdown: a normal end.
extern const Error ErrServerClosed;

struct ServerOptions {
  // A client must deliver the request line and headers within this time of
  // starting a request. No other timeout applies: idle keep-alive
  // connections, slow uploads and long downloads are never cut off.
  std::chrono::steady_clock::duration read_header_timeout = std::chrono::seconds(10);
  unsigned io_threads = 0;  // 0: one per core
};

// Safe for concurrent use; ListenAndServe runs once.
class HttpServer {
 public:
  HttpServer(std::string address, Handler root, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on the address ("host:port", ":port", "[::1]:port") and serves
  // until Shutdown. Returns the listener's error (bad address, address in
  // use), or ErrServerClosed once Shutdown has been called.
  Status ListenAndServe();

  // Stops accepting, closes idle connections, and waits for requests in
  // progress until the deadline. Past it, their stop tokens fire, their
  // connections are closed, and the deadline error is returned.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Waits until the listener is bound and returns its port (useful with port
  // 0), or the listen error.
  Result<std::uint16_t> WaitListening();

  const std::string& Addr() const { return address_; }

  struct Core;  // the listener's shared state; defined in server.cpp

 private:
  const std::string address_;
  std::shared_ptr<Core> core_;
};

}  // namespace corvelle::http

#endif  // CORVELLE_HTTP_SERVER_H_
