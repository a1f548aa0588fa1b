// The release-service client against real listeners on 127.0.0.1: what goes
// on the wire, error answers, the body cap, cancellation, the timeout and the
// certificate check; and the decoding rules of the release list and the
// error body.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <set>
#include <thread>

#include "cloud/client.h"
#include "fake_release_service.h"
#include "process.h"

namespace corvelle::cloud {
namespace {

using namespace std::chrono_literals;
using testing::FakeReleaseService;
using testing::SilentListener;

constexpr const char* kTwoItems = R"({"items":[
  {"version":"0.0.5","os":"windows","filename":"agent-0.0.5.msi","size_bytes":123456,
   "sha256":"ab12","download_url":"https://dl.example/agent-0.0.5.msi"},
  {"version":"0.0.5","os":"linux","filename":"agent-0.0.5.tar.gz","size_bytes":99,
   "sha256":"cd34","download_url":"https://dl.example/agent-0.0.5.tar.gz"}]})";

TEST(ClientTest, SendsOnlyAcceptAndDecodesTheList) {
  FakeReleaseService service;
  service.Answer(200, kTwoItems);
  auto items = Client::New(service.URL())->LatestReleases({});
  ASSERT_TRUE(items.ok()) << items.error().message();

  ASSERT_EQ(items->size(), 2u);
  const ReleaseItem& w = (*items)[0];
  EXPECT_EQ(w.Version, "0.0.5");
  EXPECT_EQ(w.OS, "windows");
  EXPECT_EQ(w.Filename, "agent-0.0.5.msi");
  EXPECT_EQ(w.SizeBytes, 123456);
  EXPECT_EQ(w.SHA256, "ab12");
  EXPECT_EQ(w.DownloadURL, "https://dl.example/agent-0.0.5.msi");
  EXPECT_EQ((*items)[1].OS, "linux");

  auto seen = service.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/onprem/releases");
  // Host is required by HTTP/1.1; nothing else but Accept goes out.
  std::multiset<std::string> names;
  for (const auto& [name, value] : seen[0].headers) names.insert(name);
  EXPECT_EQ(names, (std::multiset<std::string>{"Accept", "Host"}));
  for (const auto& [name, value] : seen[0].headers) {
    if (name == "Accept") {
      EXPECT_EQ(value, "application/json");
    } else {
      EXPECT_EQ(value, service.URL().substr(std::string("http://").size()));
    }
  }
}

TEST(ClientTest, BaseURLPathIsKept) {
  FakeReleaseService service;
  auto items = Client::New(service.URL() + "/tenant/7")->LatestReleases({});
  ASSERT_TRUE(items.ok()) << items.error().message();
  EXPECT_TRUE(items->empty());
  auto seen = service.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/tenant/7/api/v1/onprem/releases");
}

struct AnswerCase {
  const char* name;
  unsigned status;
  std::string body;
  const char* message;  // the error's text
  bool api_error;       // of kind ErrAPI
};

TEST(ClientTest, FailedAnswers) {
  const std::string over_limit =
      R"({"items":[{"filename":")" + std::string(kMaxBodyBytes, 'a') + R"("}]})";
  const AnswerCase cases[] = {
      {"503 with code and title", 503,
       R"({"code":"maintenance","title":"Service unavailable"})",
       "Service unavailable (maintenance)", true},
      {"404 with an empty body", 404, "", "request failed with status 404", true},
      {"500 with detail, title and code", 500,
       R"({"code":"db_down","title":"Unavailable","detail":"database is down"})",
       "database is down (db_down)", true},
      {"502 with a page instead of JSON", 502, "<html>Bad Gateway</html>",
       "request failed with status 502", true},
      {"wrong type in an item", 200, R"({"items":[{"version":"1","size_bytes":"12"}]})",
       "decode release list: items[0].size_bytes: want a 64-bit integer, got a string", false},
      {"items not a list", 200, R"({"items":{"version":"1"}})",
       "decode release list: items: want an array, got an object", false},
  };
  FakeReleaseService service;
  auto client = Client::New(service.URL());
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    service.Answer(c.status, c.body);
    auto items = client->LatestReleases({});
    ASSERT_FALSE(items.ok());
    EXPECT_EQ(items.error().Is(ErrAPI), c.api_error);
    EXPECT_EQ(items.error().message(), c.message);
  }
  // A body cut off at the limit is not a release list.
  service.Answer(200, over_limit);
  auto cut = client->LatestReleases({});
  ASSERT_FALSE(cut.ok());
  EXPECT_FALSE(cut.error().Is(ErrAPI));
  EXPECT_TRUE(cut.error().message().starts_with(
      "decode release list: body cut off after 1048576 bytes: "))
      << cut.error().message();
}

TEST(ClientTest, BodyOfExactlyTheLimitIsRead) {
  std::string body = R"({"items":[{"os":"windows","version":"2.0.0"}]})";
  body.resize(kMaxBodyBytes, ' ');
  FakeReleaseService service;
  service.Answer(200, body);
  auto items = Client::New(service.URL())->LatestReleases({});
  ASSERT_TRUE(items.ok()) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Version, "2.0.0");
}

TEST(ClientTest, SignalAbandonsAServerThatNeverAnswers) {
  SilentListener silent;
  auto client = Client::New(silent.URL());
  std::stop_source stop;
  std::optional<Result<std::vector<ReleaseItem>>> got;
  const auto start = std::chrono::steady_clock::now();
  std::thread caller([&] { got.emplace(client->LatestReleases(stop.get_token())); });
  ASSERT_TRUE(silent.WaitForRequest(10s));
  stop.request_stop();
  caller.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(got->error().IsCancelled()) << got->error().message();
  EXPECT_EQ(got->error().message(),
            "GET " + silent.URL() + "/api/v1/onprem/releases: context canceled");
  // It ended on the signal, not on the 20-second timeout.
  EXPECT_LT(elapsed, kRequestTimeout / 2);
}

TEST(ClientTest, SignalFiredBeforehandSendsNothing) {
  SilentListener silent;
  std::stop_source stop;
  stop.request_stop();
  auto items = Client::New(silent.URL())->LatestReleases(stop.get_token());
  ASSERT_FALSE(items.ok());
  EXPECT_TRUE(items.error().IsCancelled());
  EXPECT_FALSE(silent.WaitForRequest(100ms));
}

TEST(ClientTest, TimeoutCoversTheWholeRequest) {
  SilentListener silent;
  Client client(silent.URL(), NewTransport(), 300ms);
  auto items = client.LatestReleases({});
  ASSERT_FALSE(items.ok());
  EXPECT_TRUE(items.error().Is(std::make_error_code(std::errc::timed_out)))
      << items.error().message();
  EXPECT_FALSE(items.error().IsCancelled());
}

struct BadURLCase {
  const char* name;
  std::string base;
  const char* message_start;
};

TEST(ClientTest, UnusableBaseURLs) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());  // no listener

  const BadURLCase cases[] = {
      {"no scheme", "releases.example", "invalid release service URL"},
      {"port not a number", "http://127.0.0.1:port",
       "GET http://127.0.0.1:port/api/v1/onprem/releases: URL using bad/illegal format"},
      {"bad percent escape", "http://127.0.0.1/%zz", "invalid release service URL"},
      {"other scheme", "file:///etc", "unsupported protocol scheme \"file\""},
      {"no host", "http://", "no host in release service URL"},
      // The password never shows in the error.
      {"refused, with credentials", "http://agent:s3cret@" + closed,
       "GET http://agent:xxxxx@127.0.0.1:"},
  };
  for (const BadURLCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = Client::New(c.base)->LatestReleases({});
    ASSERT_FALSE(items.ok());
    EXPECT_TRUE(items.error().message().starts_with(c.message_start)) << items.error().message();
    EXPECT_EQ(items.error().message().find("s3cret"), std::string::npos);
  }
}

// A TLS listener whose certificate is self-signed for 127.0.0.1: a client
// that checks certificates must refuse it.
class SelfSignedListener {
 public:
  SelfSignedListener() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = testing::ListenOnLoopback(&port_);
    // Serves one handshake; the client breaks it off.
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      handshake_ok_ = SSL_accept(ssl) == 1;
      SSL_free(ssl);
      close(c);
    });
  }
  ~SelfSignedListener() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Waits for the handshake to end; whether it completed.
  bool HandshakeCompleted() {
    thread_.join();
    return handshake_ok_;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool handshake_ok_ = false;  // written by the thread, read after join
  std::thread thread_;
};

TEST(ClientTest, HTTPSRefusesAnUntrustedCertificate) {
  SelfSignedListener tls;
  auto items = Client::New(tls.URL())->LatestReleases({});
  ASSERT_FALSE(items.ok());
  EXPECT_NE(items.error().message().find("certificate"), std::string::npos)
      << items.error().message();
  EXPECT_FALSE(tls.HandshakeCompleted());
}

struct DecodeCase {
  const char* name;
  const char* body;
  std::vector<std::pair<std::string, std::string>> want;  // version, os of each item
};

const DecodeCase kDecodeCases[] = {
    {"empty object", "{}", {}},
    {"null", "null", {}},
    {"null items", R"({"items":null})", {}},
    {"empty items", R"({"items":[]})", {}},
    {"keys in any letter case", R"({"ITEMS":[{"Version":"1.2","OS":"windows","Size_Bytes":5}]})",
     {{"1.2", "windows"}}},
    {"unknown keys ignored",
     R"({"next":{"deep":[[1,2],{"x":null}]},"items":[{"os":"linux","channel":7,"version":"3"}]})",
     {{"3", "linux"}}},
    {"null fields and null item", R"({"items":[{"version":null,"os":"windows"},null]})",
     {{"", "windows"}, {"", ""}}},
    {"the last of repeated keys wins", R"({"items":[{"os":"linux","OS":"windows"}]})",
     {{"", "windows"}}},
    {"a later null items empties the list", R"({"items":[{"os":"windows"}],"Items":null})", {}},
};

TEST(DecodeReleasesTest, Accepted) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    auto items = DecodeReleases(c.body);
    ASSERT_TRUE(items.ok()) << items.error().message();
    ASSERT_EQ(items->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*items)[i].Version, c.want[i].first);
      EXPECT_EQ((*items)[i].OS, c.want[i].second);
    }
  }
}

TEST(DecodeReleasesTest, SizeBytesTakesTheWholeSignedRange) {
  auto items = DecodeReleases(R"({"items":[{"size_bytes":9223372036854775807},
                                           {"size_bytes":-9223372036854775808}]})");
  ASSERT_TRUE(items.ok()) << items.error().message();
  EXPECT_EQ((*items)[0].SizeBytes, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ((*items)[1].SizeBytes, std::numeric_limits<std::int64_t>::min());
}

struct RejectCase {
  const char* name;
  const char* body;
  const char* message;  // nullptr: a syntax error, whose text is the parser's
};

const RejectCase kRejectCases[] = {
    {"empty body", "", nullptr},
    {"cut off", R"({"items":[{"version":"0.0)", nullptr},
    {"trailing data", R"({"items":[]} x)", nullptr},
    {"top level is a list", "[]", "decode release list: the answer: want an object, got an array"},
    {"item is a number", R"({"items":[1]})",
     "decode release list: items[0]: want an object, got a number"},
    {"version is a number", R"({"items":[{"version":5}]})",
     "decode release list: items[0].version: want a string, got a number"},
    {"os is a boolean", R"({"items":[{"os":true}]})",
     "decode release list: items[0].os: want a string, got a boolean"},
    {"size with a fraction", R"({"items":[{"size_bytes":1.5}]})",
     "decode release list: items[0].size_bytes: want a 64-bit integer, got a number"},
    {"size past int64", R"({"items":[{"size_bytes":9223372036854775808}]})",
     "decode release list: items[0].size_bytes: want a 64-bit integer, got a number"},
    {"wrong type in an ignored item", R"({"items":[{"os":"windows"},{"sha256":[]}]})",
     "decode release list: items[1].sha256: want a string, got an array"},
};

TEST(DecodeReleasesTest, Rejected) {
  for (const RejectCase& c : kRejectCases) {
    SCOPED_TRACE(c.name);
    auto items = DecodeReleases(c.body);
    ASSERT_FALSE(items.ok());
    if (c.message) {
      EXPECT_EQ(items.error().message(), c.message);
    } else {
      EXPECT_TRUE(items.error().message().starts_with("decode release list: "));
    }
  }
}

struct APIErrorCase {
  const char* name;
  int status;
  const char* body;
  const char* code;
  const char* title;
  const char* detail;
  const char* message;
};

const APIErrorCase kAPIErrorCases[] = {
    {"detail wins, code follows", 500, R"({"code":"c","title":"T","detail":"D"})", "c", "T", "D",
     "D (c)"},
    {"title without detail", 503, R"({"code":"maintenance","title":"Service unavailable"})",
     "maintenance", "Service unavailable", "", "Service unavailable (maintenance)"},
    {"detail without code", 400, R"({"detail":"bad request"})", "", "", "bad request",
     "bad request"},
    {"code alone", 429, R"({"code":"slow_down"})", "slow_down", "", "",
     "request failed with status 429 (slow_down)"},
    {"keys in any letter case", 409, R"({"Code":"x","TITLE":"Conflict"})", "x", "Conflict", "",
     "Conflict (x)"},
    {"empty body", 404, "", "", "", "", "request failed with status 404"},
    {"not JSON", 502, "<html>", "", "", "", "request failed with status 502"},
    {"a list", 500, R"(["detail"])", "", "", "", "request failed with status 500"},
    {"wrong type drops every field", 500, R"({"title":"T","code":7})", "", "", "",
     "request failed with status 500"},
};

TEST(APIErrorTest, ParseAndMessage) {
  for (const APIErrorCase& c : kAPIErrorCases) {
    SCOPED_TRACE(c.name);
    const APIError e = parseAPIError(c.status, c.body);
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Title, c.title);
    EXPECT_EQ(e.Detail, c.detail);
    EXPECT_EQ(e.Error(), c.message);
    EXPECT_TRUE(e.AsError().Is(ErrAPI));
    EXPECT_EQ(e.AsError().message(), c.message);
  }
}

}  // namespace
}  // namespace corvelle::cloud
