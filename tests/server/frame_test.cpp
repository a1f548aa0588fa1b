// The HTTP frame over a real listener: health, security headers, routing
// rules, path cleaning, the static files and the plain not-found answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "server_fixture.h"

namespace corvelle::server {
namespace {

using testing::HttpClient;

// The exact policy text every answer must carry; ExpectSecurityHeaders compares it byte for byte,
// so a change to the server's policy needs the same change here.
constexpr const char* kCSP =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'";

class FrameTest : public ServerFixture {
 protected:
  // Sends one request through client_. On a transport error it records a non-fatal failure and
  // returns an empty ClientResponse, so the test keeps running and its later status checks fail.
  testing::ClientResponse Do(const std::string& method, const std::string& target,
                             const std::map<std::string, std::string>& headers = {}) {
    auto r = client_->Do(method, target, headers);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : testing::ClientResponse{};
  }

  // Called on success, redirect, range and not-found answers alike, so these headers are expected
  // on every response the frame produces.
  static void ExpectSecurityHeaders(const testing::ClientResponse& r) {
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.Header("Content-Security-Policy"), kCSP);
  }
};

// HEAD must report the same length as GET but send no body: "16" is the 15 characters of
// {"status":"ok"} plus the trailing newline.
TEST_F(FrameTest, HealthAnswersGetAndHead) {
  auto get = Do("GET", "/healthz");
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.Header("Content-Type"), "application/json");
  EXPECT_EQ(get.body, "{\"status\":\"ok\"}\n");
  ExpectSecurityHeaders(get);

  auto head = Do("HEAD", "/healthz");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  EXPECT_EQ(head.Header("Content-Length"), "16");
  EXPECT_EQ(head.body, "");
  ExpectSecurityHeaders(head);
}

// A nullptr field is not checked at all, while an empty string, as in the index.html row, demands
// an empty body.
struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  unsigned status;
  const char* location;      // expected Location, or nullptr
  const char* content_type;  // expected Content-Type, or nullptr
  const char* body;          // expected body, or nullptr
};

// Relative Location values such as "./" and "../app.js" are compared exactly. The query survives
// path cleaning, a POST to /healthz gets 404 rather than 405, and %7a must be decoded so the path
// matches /healthz.
const RouteCase kRouteCases[] = {
    {"unknown api path", "GET", "/api/nothing", 404, nullptr, "text/plain; charset=utf-8",
     "404 page not found\n"},
    {"method mismatch falls through", "POST", "/healthz", 404, nullptr,
     "text/plain; charset=utf-8", "404 page not found\n"},
    {"no trailing slash tolerance", "GET", "/healthz/", 404, nullptr, nullptr,
     "404 page not found\n"},
    {"double slash is cleaned", "GET", "//healthz", 301, "/healthz", nullptr, nullptr},
    {"dot segments are cleaned", "GET", "/api/../healthz?x=1", 301, "/healthz?x=1", nullptr,
     nullptr},
    {"dot segment keeps trailing slash", "GET", "/./api/", 301, "/api/", nullptr, nullptr},
    {"root is the console", "GET", "/", 200, nullptr, "text/html; charset=utf-8", nullptr},
    {"index.html goes to ./", "GET", "/index.html", 301, "./", nullptr, ""},
    {"player script", "GET", "/screen.js", 200, nullptr, "text/javascript; charset=utf-8",
     nullptr},
    {"style sheet", "GET", "/styles.css", 200, nullptr, "text/css; charset=utf-8", nullptr},
    {"file with trailing slash", "GET", "/app.js/", 301, "../app.js", nullptr, nullptr},
    {"static ignores the method", "POST", "/app.js", 200, nullptr,
     "text/javascript; charset=utf-8", nullptr},
    {"missing file", "GET", "/missing.js", 404, nullptr, "text/plain; charset=utf-8",
     "404 page not found\n"},
    {"encoded path is decoded before routing", "GET", "/health%7a", 200, nullptr,
     "application/json", "{\"status\":\"ok\"}\n"},
};

TEST_F(FrameTest, RoutingTable) {
  for (const RouteCase& c : kRouteCases) {
    // All rows share one test body, so the trace labels each failure with its case name.
    SCOPED_TRACE(c.name);
    auto r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.location) {
      EXPECT_EQ(r.Header("Location"), c.location);
    }
    if (c.content_type) {
      EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    }
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    ExpectSecurityHeaders(r);
  }
}

// The range is inclusive: bytes=5-14 is 10 bytes from offset 5, hence substr(5, 10), and the
// 20-byte minimum makes sure it fits. The console page carries neither Last-Modified nor ETag.
TEST_F(FrameTest, StaticFilesHonourRanges) {
  auto whole = Do("GET", "/");
  ASSERT_GT(whole.body.size(), 20u);
  EXPECT_TRUE(whole.Header("Last-Modified").empty());
  EXPECT_TRUE(whole.Header("ETag").empty());

  auto part = Do("GET", "/", {{"Range", "bytes=5-14"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, whole.body.substr(5, 10));
  EXPECT_EQ(part.Header("Content-Range"),
            "bytes 5-14/" + std::to_string(whole.body.size()));

  auto beyond = Do("GET", "/", {{"Range", "bytes=999999-"}});
  EXPECT_EQ(beyond.status, 416u);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */" + std::to_string(whole.body.size()));
}

TEST_F(FrameTest, MalformedRequestIsRefused) {
  // "Host x" has no colon, so the header line cannot be parsed and the server must answer 400
  // instead of routing the request.
  auto raw = client_->Raw("GET /healthz HTTP/1.1\r\nHost x\r\n\r\n");
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(raw->starts_with("HTTP/1.1 400 ")) << *raw;
}

TEST_F(FrameTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Both requests go out in one write. Two "200 OK" lines show the first was answered on the same
  // connection, and Connection: close asks the server to end it after the second.
  auto raw = client_->Raw(
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(raw.ok());
  std::size_t count = 0;
  // ++pos steps past each match so the same status line is not counted twice.
  for (std::size_t pos = 0; (pos = raw->find("HTTP/1.1 200 OK", pos)) != std::string::npos; ++pos) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
}

// Sends one request on a fresh connection and reads until the server closes
// it; gives up after the timeout (an answer that never comes reads as "").
std::string RawExchange(std::uint16_t port, const std::string& request,
                        std::chrono::milliseconds timeout) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The time left is recomputed each round, so all the polls together wait no longer than
    // timeout. A read of 0 means the server closed the connection.
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return out;
}

// A request still running when the shutdown starts gets its answer, and the
// shutdown then ends without waiting for its deadline.
TEST(HttpServerTest, ShutdownLetsARunningRequestFinish) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  // The handler holds the request open until release is set, so the request is still running when
  // Shutdown starts; started tells the test the handler has been entered.
  http::HttpServer server("127.0.0.1:0", [&](http::Request&) {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    http::Response w;
    w.body.emplace_back(std::string("done"));
    return w;
  });
  std::thread serve([&] { (void)server.ListenAndServe(); });
  auto port = server.WaitListening();
  ASSERT_TRUE(port.ok()) << port.error().message();

  std::string answer;
  std::thread client([&] {
    answer = RawExchange(*port, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n",
                         std::chrono::seconds(10));
  });
  {
    std::unique_lock lock(mu);
    // Waiting for started ensures the request is inside the handler before Shutdown is called.
    cv.wait(lock, [&] { return started; });
  }
  Status shutdown;
  // Shutdown runs on its own thread because it has to wait for the held request. Its 10-second
  // deadline is far above the expected time, so ok() shows it did not end by timing out.
  std::thread stopper([&] {
    shutdown = server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  });
  // Let the shutdown close the listener and the idle connections first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    // release is set under the mutex so the handler's wait predicate cannot miss the change.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  client.join();
  serve.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // The body "done" directly after the blank line shows the whole answer was delivered before the
  // connection closed.
  EXPECT_TRUE(answer.ends_with("\r\n\r\ndone")) << answer;
  EXPECT_TRUE(shutdown.ok()) << shutdown.error().message();
}

}  // namespace
}  // namespace corvelle::server
