// Screen pairing over a real listener: registration, claim, the token handed
// over once, authentication, removal, the answers for every failure, and
// overlapping polls and claims.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <latch>
#include <thread>

#include "base/json.h"
#include "embed/embedded.h"
#include "http/json_writer.h"
#include "server_fixture.h"
#include "ui/ui.h"

namespace corvelle::server {
namespace {

using testing::ClientResponse;
using testing::HttpClient;

// The answer of the probe route: the screen authScreen found.
constexpr const char* kProbe = "/test/auth";

// The text of a JSON string value; anything else shows as "<not text>".
std::string Text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : "<not text>";
}

// Whether s has the given length and only characters of the set.
bool Only(const std::string& s, std::size_t length, std::string_view set) {
  return s.size() == length && s.find_first_not_of(set) == std::string::npos;
}

// "2026-05-01T10:15:30Z": RFC 3339 in UTC with whole seconds.
bool IsWholeSecondUTC(const std::string& s) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// The agent's server (ServerFixture), reached through a listener of the
// test's own that adds one route: it answers with the screen authScreen
// finds, which no route of the agent shows.
class ScreenPairingTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    http::Handler root = server_->handler();
    Server* server = server_.get();
    probe_ = std::make_unique<http::HttpServer>(
        "127.0.0.1:0", [root, server](http::Request& r) -> http::Response {
          if (r.path != kProbe) return root(r);
          http::Response w;
          auto screen = server->authScreen(w, r);
          if (!screen) return w;
          boost::json::object body;
          body["id"] = screen->ID;
          body["name"] = screen->Name;
          return http::writeJSON(200, body);
        });
    probe_runner_ = std::make_unique<testing::ServerRunner>(
        [this] { return probe_->ListenAndServe(); },
        [this](auto deadline) { return probe_->Shutdown(deadline); });
    auto port = probe_->WaitListening();
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
    client_ = std::make_unique<HttpClient>(port_);
  }

  void TearDown() override {
    client_.reset();
    probe_runner_.reset();
    ServerFixture::TearDown();
  }

  ClientResponse Do(const std::string& method, const std::string& target,
                    const std::map<std::string, std::string>& headers = {},
                    const std::string& body = "") {
    auto r = client_->Do(method, target, headers, body);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : ClientResponse{};
  }

  static boost::json::value Json(const ClientResponse& r) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << r.body;
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }

  // Registers a screen; returns its id.
  std::string Register() {
    auto r = Do("POST", "/api/screen/register");
    EXPECT_EQ(r.status, 201u) << r.body;
    return std::string(Json(r).at("screen_id").as_string());
  }

  // Registers and claims a screen and takes its token with one poll.
  std::pair<std::string, std::string> Pair(const std::string& name) {
    const std::string id = Register();
    EXPECT_EQ(Do("POST", "/api/screens/" + id + "/claim", {}, "{\"name\":\"" + name + "\"}").status,
              204u);
    auto poll = Json(Do("GET", "/api/screen/poll/" + id));
    return {id, std::string(poll.at("screen_token").as_string())};
  }

  // The list entry of a screen.
  boost::json::object Listed(const std::string& id) {
    auto list = Json(Do("GET", "/api/screens"));
    for (const auto& item : list.at("items").as_array()) {
      if (item.at("id").as_string() == id) return item.as_object();
    }
    ADD_FAILURE() << "screen " << id << " not listed";
    return {};
  }

  static void ExpectError(const ClientResponse& r, unsigned status, const char* code,
                          const char* title) {
    EXPECT_EQ(r.status, status) << r.body;
    auto v = Json(r);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(Text(v.at("code")), code);
    EXPECT_EQ(Text(v.at("title")), title);
    EXPECT_TRUE(v.as_object().contains("detail"));
  }

  static void ExpectUnauthorised(const ClientResponse& r) {
    ExpectError(r, 401, "invalid_screen_token", "Pair this screen again");
    EXPECT_EQ(r.body,
              "{\"code\":\"invalid_screen_token\",\"title\":\"Pair this screen again\",\"detail\":\"\"}\n");
  }

  std::unique_ptr<http::HttpServer> probe_;
  std::unique_ptr<testing::ServerRunner> probe_runner_;
};

TEST_F(ScreenPairingTest, PairingFlow) {
  auto empty = Do("GET", "/api/screens");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "{\"items\":[],\"paired\":0}\n");

  auto reg = Do("POST", "/api/screen/register");
  ASSERT_EQ(reg.status, 201u);
  auto reg_body = Json(reg);
  const std::string id(reg_body.at("screen_id").as_string());
  const std::string code(reg_body.at("pairing_code").as_string());
  EXPECT_TRUE(Only(code, 6, screens::kPairingAlphabet)) << code;
  EXPECT_EQ(reg.body, "{\"screen_id\":\"" + id + "\",\"pairing_code\":\"" + code + "\"}\n");

  // Pending: listed with its code, no name, never seen; polls do not count
  // as seen and never authenticate.
  auto pending = Do("GET", "/api/screens");
  EXPECT_EQ(pending.body, "{\"items\":[{\"id\":\"" + id +
                              "\",\"name\":\"\",\"status\":\"pending\",\"pairing_code\":\"" + code +
                              "\",\"last_seen_at\":null}],\"paired\":0}\n");
  for (int i = 0; i < 2; ++i) {
    auto poll = Do("GET", "/api/screen/poll/" + id);
    EXPECT_EQ(poll.status, 200u);
    EXPECT_EQ(poll.body, "{\"status\":\"pending\"}\n");
  }
  EXPECT_TRUE(Listed(id).at("last_seen_at").is_null());
  ExpectUnauthorised(Do("GET", kProbe, {{"X-Screen-Token", id}}));
  ExpectUnauthorised(Do("GET", kProbe, {{"X-Screen-Token", code}}));

  // The claim; the next poll carries the token, the one after does not.
  auto claim = Do("POST", "/api/screens/" + id + "/claim", {{"Content-Type", "application/json"}},
                  "{\"name\":\"Lobby\"}");
  EXPECT_EQ(claim.status, 204u);
  EXPECT_EQ(claim.body, "");
  auto first = Do("GET", "/api/screen/poll/" + id);
  ASSERT_EQ(first.status, 200u);
  auto first_body = Json(first);
  EXPECT_EQ(Text(first_body.at("status")), "paired");
  const std::string token(first_body.at("screen_token").as_string());
  EXPECT_TRUE(Only(token, 64, "0123456789abcdef")) << token;
  EXPECT_EQ(Do("GET", "/api/screen/poll/" + id).body, "{\"status\":\"paired\"}\n");

  auto listed = Listed(id);
  EXPECT_EQ(Text(listed.at("name")), "Lobby");
  EXPECT_EQ(Text(listed.at("status")), "paired");
  EXPECT_EQ(Text(listed.at("pairing_code")), "");
  ASSERT_TRUE(listed.at("last_seen_at").is_string());
  EXPECT_TRUE(IsWholeSecondUTC(std::string(listed.at("last_seen_at").as_string())));
  EXPECT_EQ(Json(Do("GET", "/api/screens")).at("paired"), 1);

  // The token authenticates; a second claim is refused and leaves it valid.
  auto auth = Do("GET", kProbe, {{"X-Screen-Token", token}});
  EXPECT_EQ(auth.status, 200u);
  EXPECT_EQ(Text(Json(auth).at("id")), id);
  ExpectError(Do("POST", "/api/screens/" + id + "/claim", {}, "{\"name\":\"Hall\"}"), 409,
              "not_pending", "That screen is not awaiting pairing");
  EXPECT_EQ(Do("GET", kProbe, {{"X-Screen-Token", token}}).status, 200u);
  EXPECT_EQ(Text(Listed(id).at("name")), "Lobby");

  // Removed: the token no longer works and the id is unknown.
  EXPECT_EQ(Do("DELETE", "/api/screens/" + id).status, 204u);
  ExpectUnauthorised(Do("GET", kProbe, {{"X-Screen-Token", token}}));
  ExpectUnauthorised(Do("GET", std::string(kProbe) + "?t=" + token));
  ExpectError(Do("GET", "/api/screen/poll/" + id), 404, "not_found", "Screen not found");
  EXPECT_EQ(Do("GET", "/api/screens").body, "{\"items\":[],\"paired\":0}\n");
}

TEST_F(ScreenPairingTest, AuthenticationSetsLastSeen) {
  const std::string id = Register();
  ASSERT_EQ(Do("POST", "/api/screens/" + id + "/claim").status, 204u);
  // The token is taken from the store directly, so no poll marks the screen
  // as seen first.
  auto token = store_->ConsumePendingToken({}, id);
  ASSERT_TRUE(token.ok() && token->size() == 64u);
  EXPECT_TRUE(Listed(id).at("last_seen_at").is_null());
  EXPECT_EQ(Do("GET", kProbe, {{"X-Screen-Token", *token}}).status, 200u);
  EXPECT_TRUE(Listed(id).at("last_seen_at").is_string());
}

TEST_F(ScreenPairingTest, TokenFromHeaderOrQuery) {
  auto [a, token_a] = Pair("A");
  auto [b, token_b] = Pair("B");
  const struct {
    const char* name;
    std::string target;
    std::map<std::string, std::string> headers;
    const std::string* want;  // the screen found, or nullptr for 401
  } kCases[] = {
      {"header", kProbe, {{"X-Screen-Token", token_a}}, &a},
      {"query t", std::string(kProbe) + "?t=" + token_b, {}, &b},
      {"t among other parameters", std::string(kProbe) + "?x=1&t=" + token_a + "&t=" + token_b,
       {}, &a},
      {"header wins over t", std::string(kProbe) + "?t=" + token_b, {{"X-Screen-Token", token_a}},
       &a},
      {"a bad header wins over a good t", std::string(kProbe) + "?t=" + token_b,
       {{"X-Screen-Token", "bad"}}, nullptr},
      {"empty header falls back to t", std::string(kProbe) + "?t=" + token_b,
       {{"X-Screen-Token", ""}}, &b},
      {"neither", kProbe, {}, nullptr},
      {"empty t", std::string(kProbe) + "?t=", {}, nullptr},
      {"token with a blank", kProbe, {{"X-Screen-Token", token_a + " x"}}, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Do("GET", c.target, c.headers);
    if (c.want == nullptr) {
      ExpectUnauthorised(r);
    } else {
      EXPECT_EQ(r.status, 200u) << r.body;
      EXPECT_EQ(Text(Json(r).at("id")), *c.want);
    }
  }
}

TEST_F(ScreenPairingTest, ClaimBodies) {
  const struct {
    const char* name;
    std::string body;
    const char* want;
  } kCases[] = {
      {"no body", "", "Screen"},
      {"not JSON", "name=Lobby", "Screen"},
      {"JSON that is not an object", "[\"Lobby\"]", "Screen"},
      {"name of another type", "{\"name\":5}", "Screen"},
      {"no name key", "{\"title\":\"Lobby\"}", "Screen"},
      {"cut-off JSON", "{\"name\":\"Lob", "Screen"},
      {"blanks only", "{\"name\":\" \\t\\n \"}", "Screen"},
      {"blanks around", "{\"name\":\"  Front desk \\t\"}", "Front desk"},
      {"Unicode blanks around", "{\"name\":\"\\u00a0Caf\\u00e9\\u3000\"}", "Caf\xc3\xa9"},
      {"other keys ignored", "{\"zone\":\"x\",\"name\":\"Hall\"}", "Hall"},
      {"only the first value counts", "{\"name\":\"Bar\"} {\"name\":\"Baz\"}", "Bar"},
      {"oversized body", "{\"name\":\"Big\",\"pad\":\"" + std::string(70 * 1024, 'x') + "\"}",
       "Screen"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = Register();
    auto r = Do("POST", "/api/screens/" + id + "/claim", {}, c.body);
    EXPECT_EQ(r.status, 204u) << r.body;
    EXPECT_EQ(Text(Listed(id).at("name")), c.want);
  }
}

TEST_F(ScreenPairingTest, UnknownIds) {
  const char* kUnknown = "00000000-0000-4000-8000-000000000000";
  ExpectError(Do("POST", std::string("/api/screens/") + kUnknown + "/claim"), 404, "not_found",
              "Screen not found");
  ExpectError(Do("GET", std::string("/api/screen/poll/") + kUnknown), 404, "not_found",
              "Screen not found");
  // Ids are taken as they come, UUID or not.
  ExpectError(Do("GET", "/api/screen/poll/not-a-uuid"), 404, "not_found", "Screen not found");
  auto del = Do("DELETE", std::string("/api/screens/") + kUnknown);
  EXPECT_EQ(del.status, 204u);
  EXPECT_EQ(del.body, "");
}

// With the database closed every operation fails: each route answers its
// own error with the database's message, and authentication the same 401 as
// for an unknown token.
TEST_F(ScreenPairingTest, DatabaseFailures) {
  auto [id, token] = Pair("Lobby");
  ASSERT_TRUE(store_->Close().ok());
  const struct {
    const char* method;
    std::string target;
    unsigned status;
    const char* code;
    const char* title;
  } kCases[] = {
      {"GET", "/api/screens", 500, "list_error", "Could not list screens"},
      {"POST", "/api/screens/" + id + "/claim", 500, "claim_error", "Could not claim the screen"},
      {"DELETE", "/api/screens/" + id, 500, "delete_error", "Could not remove the screen"},
      {"POST", "/api/screen/register", 500, "register_error", "Could not register the screen"},
      {"GET", "/api/screen/poll/" + id, 500, "poll_error", "Could not read screen status"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto r = Do(c.method, c.target);
    ExpectError(r, c.status, c.code, c.title);
    EXPECT_EQ(Text(Json(r).at("detail")), "sql: database is closed");
  }
  ExpectUnauthorised(Do("GET", kProbe, {{"X-Screen-Token", token}}));
}

TEST_F(ScreenPairingTest, PlayerPage) {
  auto page = embed::Find(ui::FS(), "screen.html");
  ASSERT_TRUE(page.has_value());
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto r = Do(method, "/screen");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(page->size()));
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, std::string(method) == "GET" ? std::string(*page) : "");
  }
  EXPECT_EQ(Do("GET", "/screen/").status, 404u);
}

// Media files for paired screens: the ad is looked up before any file is
// opened, and its file is served with the stored type, a day's private
// caching, and ranges.
TEST_F(ScreenPairingTest, MediaFiles) {
  auto [id, token] = Pair("Lobby");
  std::string bytes(1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  store::Ad ad;
  ad.ID = "6f0c2a4e-1b7d-4c3a-9e55-0d2b8c1f7a10";
  ad.Name = "clip";
  ad.Type = "video";
  ad.MimeType = "video/webm";
  ad.SizeBytes = static_cast<std::int64_t>(bytes.size());
  ad.SHA256 = std::string(64, '0');
  ASSERT_TRUE(store_->CreateAd({}, ad).ok());
  testing::WriteFile(content_->MediaPath(ad.ID), bytes);
  // A file in the media folder that no ad names.
  const std::string stray = "0b5e9c1a-7d3f-4e2b-8a61-3c9d2f4e5b70";
  testing::WriteFile(content_->MediaPath(stray), bytes);
  const std::string media = "/api/screen/media/" + ad.ID;

  const struct {
    const char* name;
    const char* method;
    std::string target;
    std::map<std::string, std::string> headers;
    unsigned status;
    std::string body;
  } kCases[] = {
      {"token in the header", "GET", media, {{"X-Screen-Token", token}}, 200, bytes},
      {"token in t", "GET", media + "?t=" + token, {}, 200, bytes},
      {"first 100 bytes", "GET", media + "?t=" + token, {{"Range", "bytes=0-99"}}, 206,
       bytes.substr(0, 100)},
      {"HEAD", "HEAD", media + "?t=" + token, {}, 200, ""},
      {"no token", "GET", media, {}, 401, ""},
      {"a file without an ad", "GET", "/api/screen/media/" + stray + "?t=" + token, {}, 404,
       "404 page not found\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      ExpectUnauthorised(r);
      continue;
    }
    EXPECT_EQ(r.body, c.body);
    if (c.status == 404) continue;
    EXPECT_EQ(r.Header("Content-Type"), "video/webm");
    EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=86400");
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    EXPECT_FALSE(r.Header("Last-Modified").empty());
    EXPECT_EQ(r.Header("Content-Length"), c.status == 206 ? "100" : "1000");
  }

  // The ad's file removed from the folder: 404. The screen removed: 401.
  ASSERT_EQ(std::remove(content_->MediaPath(ad.ID).c_str()), 0);
  auto gone = Do("GET", media + "?t=" + token);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, "404 page not found\n");
  ASSERT_EQ(Do("DELETE", "/api/screens/" + id).status, 204u);
  ExpectUnauthorised(Do("GET", "/api/screen/media/" + stray + "?t=" + token));
}

// Content that plays all day every day: one ad in a playlist of one item.
struct Playing {
  std::string ad;
  std::string playlist;
  std::string item;
};

Playing AddPlaying(store::Store& st, std::int64_t weight) {
  Playing p{"6f0c2a4e-1b7d-4c3a-9e55-0d2b8c1f7a10", "9a1d3f5b-2c4e-4f6a-8b0c-1d2e3f4a5b6c",
            "3c5e7a9b-1d2f-4a6c-8e0a-2b4d6f8a0c1e"};
  store::Ad ad;
  ad.ID = p.ad;
  ad.Name = "clip";
  ad.Type = "video";
  ad.MimeType = "video/webm";
  ad.SizeBytes = 1000;
  ad.SHA256 = std::string(64, 'a');
  EXPECT_TRUE(st.CreateAd({}, ad).ok());
  EXPECT_TRUE(st.CreatePlaylist({}, p.playlist, "all day").ok());
  store::PlaylistItem item;
  item.ID = p.item;
  item.AdID = p.ad;
  item.DurationMs = 8000;
  item.Weight = weight;
  EXPECT_TRUE(st.ReplacePlaylistItems({}, p.playlist, {item}).ok());
  store::Schedule s;
  s.ID = "5b7d9f1a-3c5e-4a7b-9d1f-3e5a7c9b1d2f";
  s.Name = "always";
  s.PlaylistID = p.playlist;
  EXPECT_TRUE(st.CreateSchedule({}, s).ok());
  return p;
}

// Every delivery route starts by authenticating the screen.
TEST_F(ScreenPairingTest, DeliveryNeedsAToken) {
  auto [id, token] = Pair("Lobby");
  for (const char* route : {"/api/screen/now", "/api/screen/manifest",
                            "/api/screen/media/6f0c2a4e-1b7d-4c3a-9e55-0d2b8c1f7a10"}) {
    SCOPED_TRACE(route);
    ExpectUnauthorised(Do("GET", route));
    ExpectUnauthorised(Do("GET", route, {{"X-Screen-Token", std::string(64, '0')}}));
    EXPECT_NE(Do("GET", std::string(route) + "?t=" + token).status, 401u);
  }
  ASSERT_EQ(Do("DELETE", "/api/screens/" + id).status, 204u);
  ExpectUnauthorised(Do("GET", "/api/screen/now", {{"X-Screen-Token", token}}));
}

TEST_F(ScreenPairingTest, NowPlaying) {
  auto [id, token] = Pair("Lobby");
  const std::map<std::string, std::string> auth = {{"X-Screen-Token", token}};

  // Nothing scheduled: an empty list, and the time to ask again.
  auto idle = Do("GET", "/api/screen/now", auth);
  EXPECT_EQ(idle.status, 200u);
  auto idle_body = Json(idle);
  EXPECT_EQ(idle_body.at("items").as_array().size(), 0u);
  EXPECT_EQ(idle_body.at("poll_after_seconds"), 30);
  EXPECT_TRUE(idle.body.starts_with("{\"items\":[],\"poll_after_seconds\":30,\"generated_at\":\""));
  EXPECT_TRUE(idle.body.ends_with("Z\"}\n")) << idle.body;

  // An item of weight 2 plays twice, with the media URL and its own time.
  const Playing p = AddPlaying(*store_, 2);
  auto playing = Do("GET", "/api/screen/now", auth);
  EXPECT_EQ(playing.status, 200u);
  const std::string entry = "{\"ad_id\":\"" + p.ad + "\",\"url\":\"/api/screen/media/" + p.ad +
                            "\",\"type\":\"video\",\"duration_ms\":8000}";
  EXPECT_TRUE(playing.body.starts_with("{\"items\":[" + entry + "," + entry +
                                       "],\"poll_after_seconds\":30,\"generated_at\":\""))
      << playing.body;

  // HEAD: the same status and headers, no body.
  auto head = Do("HEAD", "/api/screen/now", auth);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  EXPECT_EQ(head.body, "");
}

// A stored text that the manifest format refuses, and a query that fails:
// each route answers its own error with the cause as detail.
TEST_F(ScreenPairingTest, DeliveryFailures) {
  auto [id, token] = Pair("Lobby");
  const std::map<std::string, std::string> auth = {{"X-Screen-Token", token}};
  AddPlaying(*store_, 1);
  {
    auto lease = store_->Acquire({});
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE(lease->conn().Exec("UPDATE schedules SET start_time = '25:00'").ok());
  }
  auto bad = Do("GET", "/api/screen/now", auth);
  ExpectError(bad, 500, "now_error", "Could not resolve playback");
  EXPECT_TRUE(Text(Json(bad).at("detail")).starts_with("generated manifest invalid: "))
      << bad.body;
  // The manifest serves stored texts as they are.
  EXPECT_EQ(Do("GET", "/api/screen/manifest", auth).status, 200u);

  {
    auto lease = store_->Acquire({});
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE(lease->conn().Exec("ALTER TABLE schedules RENAME TO schedules_gone").ok());
  }
  auto now = Do("GET", "/api/screen/now", auth);
  ExpectError(now, 500, "now_error", "Could not resolve playback");
  EXPECT_NE(Text(Json(now).at("detail")).find("schedules"), std::string::npos) << now.body;
  auto manifest = Do("GET", "/api/screen/manifest", auth);
  ExpectError(manifest, 500, "manifest_error", "Could not build the manifest");
  EXPECT_NE(Text(Json(manifest).at("detail")).find("schedules"), std::string::npos)
      << manifest.body;
}

// The manifest carries its content hash as entity tag; only a request that
// repeats exactly that tag gets 304.
TEST_F(ScreenPairingTest, ManifestEntityTag) {
  auto [id, token] = Pair("Lobby");
  const Playing p = AddPlaying(*store_, 1);
  const std::map<std::string, std::string> auth = {{"X-Screen-Token", token}};

  auto first = Do("GET", "/api/screen/manifest", auth);
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  auto built = content_->ManifestJSON({});
  ASSERT_TRUE(built.ok());
  const std::string tag = "\"" + built->ContentHash + "\"";
  EXPECT_EQ(first.Header("ETag"), tag);
  EXPECT_TRUE(Only(built->ContentHash, 64, "0123456789abcdef"));
  EXPECT_EQ(first.body, built->Bytes);  // as built: no line break after it
  EXPECT_EQ(first.body.back(), '}');

  const struct {
    const char* name;
    std::string if_none_match;
    unsigned status;
  } kCases[] = {
      {"the same tag", tag, 304},
      {"weak", "W/" + tag, 200},
      {"in a list", tag + ", \"other\"", 200},
      {"asterisk", "*", 200},
      {"unquoted", built->ContentHash, 200},
      {"another tag", "\"" + std::string(64, '0') + "\"", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto headers = auth;
    headers["If-None-Match"] = c.if_none_match;
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      auto r = Do(method, "/api/screen/manifest", headers);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 304) {
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.Header("ETag"), "");
        EXPECT_EQ(r.Header("Content-Type"), "");
      } else {
        EXPECT_EQ(r.Header("ETag"), tag);
        EXPECT_EQ(r.body, std::string(method) == "GET" ? first.body : "");
      }
    }
  }

  // A change to what the schedule plays: the old tag gets the new document.
  store::PlaylistItem longer;
  longer.ID = p.item;
  longer.AdID = p.ad;
  longer.DurationMs = 9000;
  ASSERT_TRUE(store_->ReplacePlaylistItems({}, p.playlist, {longer}).ok());
  auto headers = auth;
  headers["If-None-Match"] = tag;
  auto changed = Do("GET", "/api/screen/manifest", headers);
  EXPECT_EQ(changed.status, 200u);
  EXPECT_NE(changed.Header("ETag"), tag);
  EXPECT_NE(changed.body, first.body);
  headers["If-None-Match"] = changed.Header("ETag");
  EXPECT_EQ(Do("GET", "/api/screen/manifest", headers).status, 304u);
}

// The overlapping requests of one round reach the server within a moment
// of each other; several rounds give a race more chances to show.
constexpr int kRounds = 10;

// Polls that overlap right after a claim: exactly one of them carries the
// token, and that token works.
TEST_F(ScreenPairingTest, OverlappingPollsHandTheTokenOverOnce) {
  constexpr int kPolls = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = Register();
    ASSERT_EQ(Do("POST", "/api/screens/" + id + "/claim").status, 204u);

    std::vector<std::string> tokens(kPolls);
    std::vector<unsigned> statuses(kPolls);
    std::latch start(kPolls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPolls; ++i) {
      threads.emplace_back([&, i] {
        // A connection that has served a request already, so that the
        // polls reach the server together.
        HttpClient client(port_);
        (void)client.Get("/healthz");
        start.arrive_and_wait();
        auto r = client.Get("/api/screen/poll/" + id);
        if (!r.ok()) return;
        statuses[i] = r->status;
        boost::system::error_code ec;
        auto v = boost::json::parse(r->body, ec);
        if (!ec && v.is_object() && v.as_object().contains("screen_token")) {
          tokens[i] = std::string(v.at("screen_token").as_string());
        }
      });
    }
    for (auto& t : threads) t.join();

    int handed = 0;
    std::string token;
    for (int i = 0; i < kPolls; ++i) {
      EXPECT_EQ(statuses[i], 200u);
      if (!tokens[i].empty()) {
        ++handed;
        token = tokens[i];
      }
    }
    ASSERT_EQ(handed, 1);
    EXPECT_EQ(Do("GET", kProbe, {{"X-Screen-Token", token}}).status, 200u);
  }
}

// Claims of one screen that overlap: exactly one succeeds, the others are
// told the screen is no longer pending, and the winner's name and token stay.
TEST_F(ScreenPairingTest, OverlappingClaimsPairOnce) {
  constexpr int kClaims = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = Register();

    std::vector<unsigned> statuses(kClaims);
    std::vector<std::string> codes(kClaims);
    std::latch start(kClaims);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClaims; ++i) {
      threads.emplace_back([&, i] {
        HttpClient client(port_);
        (void)client.Get("/healthz");
        start.arrive_and_wait();
        auto r = client.Do("POST", "/api/screens/" + id + "/claim", {},
                           "{\"name\":\"claim " + std::to_string(i) + "\"}");
        if (!r.ok()) return;
        statuses[i] = r->status;
        boost::system::error_code ec;
        auto v = boost::json::parse(r->body, ec);
        if (!ec && v.is_object()) codes[i] = Text(v.at("code"));
      });
    }
    for (auto& t : threads) t.join();

    int won = -1;
    int wins = 0;
    for (int i = 0; i < kClaims; ++i) {
      if (statuses[i] == 204u) {
        ++wins;
        won = i;
      } else {
        EXPECT_EQ(statuses[i], 409u) << i;
        EXPECT_EQ(codes[i], "not_pending") << i;
      }
    }
    ASSERT_EQ(wins, 1);
    const std::string name = "claim " + std::to_string(won);
    EXPECT_EQ(Text(Listed(id).at("name")), name);
    auto poll = Json(Do("GET", "/api/screen/poll/" + id));
    auto auth = Do("GET", kProbe, {{"X-Screen-Token", Text(poll.at("screen_token"))}});
    EXPECT_EQ(auth.status, 200u);
    EXPECT_EQ(Text(Json(auth).at("name")), name);
  }
}

}  // namespace
}  // namespace corvelle::server
