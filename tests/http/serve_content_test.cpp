// A real file served by ServeFile over a real listener: byte ranges and
// conditional requests as RFC 9110 defines them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "http/serve_content.h"
#include "http/server.h"
#include "socket.h"
#include "testing.h"

namespace corvelle::http {
namespace {

using testing::ClientResponse;

// 1000 bytes, so the whole file's range reads bytes 0-999/1000.
constexpr std::size_t kSize = 1000;
constexpr std::int64_t kModified = 1'709'294'400;  // 2024-03-01T12:00:00Z
constexpr const char* kModifiedText = "Fri, 01 Mar 2024 12:00:00 GMT";
// kEarlier and kLater lie one second before and after kModifiedText, the smallest step an HTTP
// date can express.
constexpr const char* kEarlier = "Fri, 01 Mar 2024 11:59:59 GMT";
constexpr const char* kLater = "Fri, 01 Mar 2024 12:00:01 GMT";
// A strong entity tag, quoted as the header carries it.
constexpr const char* kETag = "\"v1\"";
constexpr const char* kType = "video/mp4";
constexpr const char* kCache = "private, max-age=86400";

// Bytes that differ at every offset within a cycle of 251, so a part from
// the wrong place shows.
std::string Content() {
  std::string s(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("media.bin");
    large_ = dir_.Join("large.bin");
    // utimes sets both access and modification time to kModified with zero microseconds.
    // Last-Modified then equals kModifiedText exactly, and the one-second-off dates fall on either
    // side of it.
    testing::WriteFile(path_, Content());
    const struct timeval times[2] = {{kModified, 0}, {kModified, 0}};
    ASSERT_EQ(::utimes(path_.c_str(), times), 0);
    // "/file" is the plain file; "/tagged" the same with an entity tag.
    server_ = std::make_unique<HttpServer>("127.0.0.1:0", [this](Request& r) -> Response {
      // Content-Type and Cache-Control are set before ServeFile runs, so the tests can see which
      // headers each status keeps or drops.
      Response w;
      w.Set("Content-Type", kType);
      w.Set("Cache-Control", kCache);
      if (r.path == "/tagged") w.Set("ETag", kETag);
      const std::string path = r.path == "/missing" ? dir_.Join("missing.bin")
                               : r.path == "/large"  ? large_
                                                     : path_;
      // ServeFile's own error becomes a plain 500 carrying its message. A missing file is expected
      // as a 404 answer, not as this error.
      auto answer = ServeFile(r, std::move(w), path);
      return answer ? std::move(*answer) : PlainError(500, answer.error().message());
    });
    runner_ = std::make_unique<testing::ServerRunner>(
        [this] { return server_->ListenAndServe(); },
        [this](auto deadline) { return server_->Shutdown(deadline); });
    // The client is built only after this point, because the port is unknown until the server
    // listens.
    auto port = server_->WaitListening();
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
    client_ = std::make_unique<testing::HttpClient>(port_);
  }

  void TearDown() override {
    // Drops the client first, then the runner, which is given the server's Shutdown.
    client_.reset();
    runner_.reset();
  }

  // A failed request is recorded as a test failure. A default ClientResponse is returned so the
  // checks that follow still run.
  ClientResponse Do(const std::string& method, const std::string& target,
                    const std::map<std::string, std::string>& headers) {
    auto r = client_->Do(method, target, headers);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : ClientResponse{};
  }

  // Declared first, so it is destroyed after the server and client that use its files.
  testing::TempDir dir_;
  std::string path_;
  std::string large_;  // "/large": made by the tests that need it
  std::uint16_t port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<testing::ServerRunner> runner_;
  std::unique_ptr<testing::HttpClient> client_;
};

// For HEAD, 304 and 412 the length is 0 because no body is sent. The HEAD cases still give the
// expected Content-Range.
struct Case {
  const char* name;
  const char* method;
  const char* target;
  std::map<std::string, std::string> headers;
  unsigned status;
  std::size_t from;    // for 200 and single-range 206: the bytes expected,
  std::size_t length;  // content[from, from + length)
  const char* content_range;  // expected Content-Range, or nullptr for none
};

const std::string kWhole = "bytes 0-999/1000";

// Preconditions apply in order. If-Match is checked before If-Unmodified-Since, and If-None-Match
// before If-Modified-Since. All of these come before Range. If-Range needs the exact date or the
// strong tag; a weak tag never satisfies it, although If-None-Match matches weakly. A suffix
// longer than the file and an end past the last byte are clamped. An unsatisfiable range next to a
// satisfiable one is dropped.
const Case kCases[] = {
    {"whole file", "GET", "/file", {}, 200, 0, kSize, nullptr},
    {"first 100 bytes", "GET", "/file", {{"Range", "bytes=0-99"}}, 206, 0, 100, "bytes 0-99/1000"},
    {"middle", "GET", "/file", {{"Range", "bytes=500-509"}}, 206, 500, 10, "bytes 500-509/1000"},
    {"open end", "GET", "/file", {{"Range", "bytes=990-"}}, 206, 990, 10, "bytes 990-999/1000"},
    {"suffix", "GET", "/file", {{"Range", "bytes=-10"}}, 206, 990, 10, "bytes 990-999/1000"},
    {"suffix longer than the file", "GET", "/file", {{"Range", "bytes=-5000"}}, 206, 0, kSize,
     "bytes 0-999/1000"},
    {"last position past the end", "GET", "/file", {{"Range", "bytes=900-5000"}}, 206, 900, 100,
     "bytes 900-999/1000"},
    {"unit in capitals", "GET", "/file", {{"Range", "Bytes=0-0"}}, 206, 0, 1, "bytes 0-0/1000"},
    {"unsatisfiable and satisfiable: the satisfiable part", "GET", "/file",
     {{"Range", "bytes=5000-,0-4"}}, 206, 0, 5, "bytes 0-4/1000"},
    {"unknown unit is ignored", "GET", "/file", {{"Range", "items=0-5"}}, 200, 0, kSize, nullptr},
    {"range on POST is ignored", "POST", "/file", {{"Range", "bytes=0-5"}}, 200, 0, kSize,
     nullptr},
    {"HEAD with a range", "HEAD", "/file", {{"Range", "bytes=0-99"}}, 206, 0, 0,
     "bytes 0-99/1000"},
    {"HEAD", "HEAD", "/file", {}, 200, 0, 0, nullptr},
    {"If-Range with the date", "GET", "/file",
     {{"Range", "bytes=0-99"}, {"If-Range", kModifiedText}}, 206, 0, 100, "bytes 0-99/1000"},
    {"If-Range with an older date", "GET", "/file",
     {{"Range", "bytes=0-99"}, {"If-Range", kEarlier}}, 200, 0, kSize, nullptr},
    {"If-Range with a later date", "GET", "/file",
     {{"Range", "bytes=0-99"}, {"If-Range", kLater}}, 200, 0, kSize, nullptr},
    {"If-Range with the entity tag", "GET", "/tagged",
     {{"Range", "bytes=0-99"}, {"If-Range", kETag}}, 206, 0, 100, "bytes 0-99/1000"},
    {"If-Range with another tag", "GET", "/tagged",
     {{"Range", "bytes=0-99"}, {"If-Range", "\"v0\""}}, 200, 0, kSize, nullptr},
    {"If-Range with the weak tag", "GET", "/tagged",
     {{"Range", "bytes=0-99"}, {"If-Range", "W/\"v1\""}}, 200, 0, kSize, nullptr},
    {"If-Range without Range", "GET", "/file", {{"If-Range", kEarlier}}, 200, 0, kSize, nullptr},
    {"If-Modified-Since the modification", "GET", "/file",
     {{"If-Modified-Since", kModifiedText}}, 304, 0, 0, nullptr},
    {"If-Modified-Since later", "GET", "/file", {{"If-Modified-Since", kLater}}, 304, 0, 0,
     nullptr},
    {"If-Modified-Since earlier", "GET", "/file", {{"If-Modified-Since", kEarlier}}, 200, 0,
     kSize, nullptr},
    {"If-Modified-Since not a date", "GET", "/file", {{"If-Modified-Since", "yesterday"}}, 200,
     0, kSize, nullptr},
    {"If-Modified-Since in the obsolete RFC 850 form", "GET", "/file",
     {{"If-Modified-Since", "Friday, 01-Mar-24 12:00:00 GMT"}}, 304, 0, 0, nullptr},
    {"If-Modified-Since in the asctime form", "GET", "/file",
     {{"If-Modified-Since", "Fri Mar  1 12:00:00 2024"}}, 304, 0, 0, nullptr},
    {"HEAD If-Modified-Since", "HEAD", "/file", {{"If-Modified-Since", kModifiedText}}, 304, 0,
     0, nullptr},
    {"If-None-Match wins over If-Modified-Since", "GET", "/tagged",
     {{"If-None-Match", "\"v0\""}, {"If-Modified-Since", kModifiedText}}, 200, 0, kSize,
     nullptr},
    {"If-None-Match weak match", "GET", "/tagged", {{"If-None-Match", "W/\"v1\""}}, 304, 0, 0,
     nullptr},
    {"If-Unmodified-Since earlier", "GET", "/file", {{"If-Unmodified-Since", kEarlier}}, 412,
     0, 0, nullptr},
    {"If-Unmodified-Since the modification", "GET", "/file",
     {{"If-Unmodified-Since", kModifiedText}}, 200, 0, kSize, nullptr},
    {"If-Unmodified-Since earlier beats a range", "GET", "/file",
     {{"If-Unmodified-Since", kEarlier}, {"Range", "bytes=0-9"}}, 412, 0, 0, nullptr},
    {"If-Match another tag", "GET", "/tagged", {{"If-Match", "\"v0\""}}, 412, 0, 0, nullptr},
    {"If-Match the tag overrides If-Unmodified-Since", "GET", "/tagged",
     {{"If-Match", "\"v0\", \"v1\""}, {"If-Unmodified-Since", kEarlier}}, 200, 0, kSize,
     nullptr},
};

TEST_F(ServeContentTest, RangesAndConditions) {
  const std::string content = Content();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("Cache-Control"), kCache);
    // Only 200 and 206 carry the content headers the handler and ServeFile add.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.Header("Content-Type"), kType);
      EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.Header("Last-Modified"), kModifiedText);
      // For 206 the length comes from the Content-Range. Example: "bytes 500-509/1000" has its
      // dash at 9 and slash at 13, giving 509 - 500 + 1 = 10. A HEAD 206 thus expects
      // Content-Length 100 with an empty body.
      const std::size_t want_length = c.status == 200 ? kSize : [&] {
        // HEAD cases carry the length the GET would have.
        const std::string cr = c.content_range ? c.content_range : "";
        const auto dash = cr.find('-');
        const auto slash = cr.find('/');
        return std::stoul(cr.substr(dash + 1, slash - dash - 1)) -
               std::stoul(cr.substr(6, dash - 6)) + 1;
      }();
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(want_length));
      EXPECT_EQ(r.body, content.substr(c.from, c.length));
    }
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(r.body, "");
    }
    // A 304 drops Content-Type and Content-Length, even though the handler set Content-Type.
    if (c.status == 304) {
      EXPECT_EQ(r.Header("Content-Type"), "");
      EXPECT_EQ(r.Header("Content-Length"), "");
    }
    // A Content-Range is present only where the case names one.
    EXPECT_EQ(r.Header("Content-Range"), c.content_range ? c.content_range : "");
  }
}

TEST_F(ServeContentTest, SeveralRangesAreMultipart) {
  const std::string content = Content();
  // Three ranges. The suffix -5 becomes 995-999 in the third part.
  auto r = Do("GET", "/file", {{"Range", "bytes=0-9, 500-519,-5"}});
  ASSERT_EQ(r.status, 206u);
  const std::string type = r.Header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string boundary = type.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  // A multipart response has no top-level Content-Range; each part carries its own.
  EXPECT_EQ(r.Header("Content-Range"), "");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));

  const struct {
    std::size_t from, length;
    const char* range;
  } kParts[] = {{0, 10, "bytes 0-9/1000"}, {500, 20, "bytes 500-519/1000"}, {995, 5, "bytes 995-999/1000"}};
  std::string expected;
  for (const auto& p : kParts) {
    // The first delimiter opens the body directly. Each later one is preceded by a CRLF that
    // belongs to the delimiter, not to the previous part's bytes.
    expected += (expected.empty() ? "--" : "\r\n--") + boundary + "\r\n";
    expected += std::string("Content-Range: ") + p.range + "\r\nContent-Type: " + kType + "\r\n\r\n";
    expected += content.substr(p.from, p.length);
  }
  expected += "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.body, expected);

  // Ranges that together ask for more than the file get it whole.
  auto overlapping = Do("GET", "/file", {{"Range", "bytes=0-799,200-999"}});
  // 800 + 800 = 1600 bytes requested from a 1000-byte file, so the whole file comes back as a
  // plain 200.
  EXPECT_EQ(overlapping.status, 200u);
  EXPECT_EQ(overlapping.body, content);
}

TEST_F(ServeContentTest, UnsatisfiableAndMalformedRanges) {
  // 1000- starts at the file's size, 5000-6000 lies beyond it, -0 asks for no bytes, 5-1 ends
  // before it starts, and the last two do not parse. Every one of them gives a 416.
  const char* kRanges[] = {"bytes=1000-", "bytes=5000-6000", "bytes=-0", "bytes=5-1",
                           "bytes=abc", "bytes=0-1x"};
  for (const char* range : kRanges) {
    SCOPED_TRACE(range);
    auto r = Do("GET", "/file", {{"Range", range}});
    EXPECT_EQ(r.status, 416u);
    // The 416 reports the file's full length with an unknown range.
    EXPECT_EQ(r.Header("Content-Range"), "bytes */1000");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    // The error must not be kept in place of the file, nor look like it.
    EXPECT_EQ(r.Header("Cache-Control"), "");
    EXPECT_EQ(r.Header("Last-Modified"), "");
    EXPECT_EQ(r.Header("Accept-Ranges"), "");
  }
  auto tagged = Do("GET", "/tagged", {{"Range", "bytes=1000-"}});
  EXPECT_EQ(tagged.status, 416u);
  // A 416 drops the entity tag too.
  EXPECT_EQ(tagged.Header("ETag"), "");
  // The 304 keeps the tag and the caching header that a 200 would carry.
  auto not_modified = Do("GET", "/tagged", {{"If-None-Match", kETag}});
  EXPECT_EQ(not_modified.status, 304u);
  EXPECT_EQ(not_modified.Header("ETag"), kETag);
  EXPECT_EQ(not_modified.Header("Cache-Control"), kCache);
}

TEST_F(ServeContentTest, FilesThatCannotBeServed) {
  auto missing = Do("GET", "/missing", {});
  // A missing file gives the plain-text 404, not the handler's 500.
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");

  // A folder opens but is no file to send.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // The file is replaced by a directory at the same path.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  auto folder = Do("GET", "/file", {});
  EXPECT_EQ(folder.status, 404u);
  EXPECT_EQ(folder.body, "404 page not found\n");
}

// A screen that leaves in the middle of a video: it says it is done sending
// and then resets the connection, so the file is still being sent when the
// reset arrives. The server drops that connection and goes on serving.
TEST_F(ServeContentTest, ClientLeavingInTheMiddleOfAFile) {
  // Far more than the socket buffers of both sides hold (a sparse file).
  testing::WriteFile(large_, "");
  // 256 << 20 is 256 MiB. truncate extends the empty file to that length without writing any data.
  ASSERT_EQ(::truncate(large_.c_str(), 256 << 20), 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    testing::RawConnection leaving;
    ASSERT_TRUE(leaving.Connect(port_));
    ASSERT_TRUE(leaving.Write("GET /large HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Only the status line is awaited, so the body is still being sent when the connection is torn
    // down.
    EXPECT_TRUE(leaving.ReadSome().starts_with("HTTP/1.1 200 "));
    leaving.ShutdownWrite();
    leaving.Abort();

    // A normal request right after each abort shows the server still answers. Three rounds repeat
    // this.
    auto r = Do("GET", "/file", {});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, Content());
  }
}

TEST_F(ServeContentTest, EmptyFile) {
  // Replaces the 1000-byte content with an empty file.
  testing::WriteFile(path_, "");
  for (const char* range : {"", "bytes=0-", "bytes=-5"}) {
    SCOPED_TRACE(range);
    std::map<std::string, std::string> headers;
    // An empty entry means the request carries no Range header.
    if (*range) headers["Range"] = range;
    auto r = Do("GET", "/file", headers);
    // With zero bytes, bytes=0- and bytes=-5 still give a 200 with an empty body, unlike the 416
    // that bytes=1000- gets from the 1000-byte file.
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.Header("Content-Length"), "0");
    EXPECT_EQ(r.body, "");
  }
}

}  // namespace
}  // namespace corvelle::http
