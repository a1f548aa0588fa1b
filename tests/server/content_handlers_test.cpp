// The content endpoints over a real listener, a real database and a real
// media folder: every row of the error table, the defaults and edge cases of
// each endpoint, the request body rules, streamed uploads that break off,
// and many uploads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "config/settings.h"
#include "content/content.h"
#include "platform/sha256.h"
#include "server_fixture.h"
#include "socket.h"
#include "store/store.h"
#include "testing.h"

namespace corvelle::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ClientResponse;

// The delimiter between parts in every body built by Form. kFormType announces this same value, so
// the server can split the body; a test sends another boundary on purpose to check the mismatch.
constexpr const char* kBoundary = "----corvelle-test-7d1f";

// One part of a multipart body. Without a filename the part is a plain text field rather than a
// file. An empty content_type leaves out the part's Content-Type line, so the server must infer
// the type.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string content;
};

// Builds a multipart/form-data body. Each part opens with "--" and the boundary, then a
// Content-Disposition line carrying the name and, only when filename is set, a filename. An
// optional Content-Type line follows, then a blank line, the content and CRLF. The body ends with
// "--boundary--\r\n". For example, one part named "name" holding "x" gives
// "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx\r\n--B--\r\n".
std::string Form(const std::vector<FormPart>& parts) {
  std::string body;
  for (const FormPart& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    // The CRLF after the content belongs to the next delimiter, so the part's bytes end exactly
    // before the following "--boundary".
    body += "\r\n" + p.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// The request Content-Type for bodies from Form; it must name the same boundary that Form writes.
const std::string kFormType = std::string("multipart/form-data; boundary=") + kBoundary;

// Distinct bytes for each seed.
std::string Pattern(std::size_t size, unsigned seed) {
  // Same size and seed give the same string each time, so a test can rebuild the expected bytes
  // and compare them with the stored file.
  std::string s(size, '\0');
  // The seed is mixed into the starting state, so different seeds produce different byte
  // sequences.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    // Each byte is the top 8 bits of the state after one step.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Helpers over ServerFixture, whose client_, store_, content_, dir_ and port_ reach the running
// server, its store, its content service, its temporary folder and its listening port.
class ContentAPITest : public ServerFixture {
 protected:

  // The Content-Type header is added only when content_type is non-empty. A transport failure is
  // recorded as a non-fatal failure, and an empty ClientResponse is returned so the caller's
  // status checks fail instead of reading an error result.
  ClientResponse Call(const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& content_type = "") {
    std::map<std::string, std::string> headers;
    if (!content_type.empty()) headers["Content-Type"] = content_type;
    auto r = client_->Do(method, target, headers, body);
    EXPECT_TRUE(r.ok()) << method << " " << target << ": " << r.error().message();
    return r.ok() ? *r : ClientResponse{};
  }
  ClientResponse Upload(const std::vector<FormPart>& parts) {
    // Every upload test goes through the ads endpoint with the boundary from kFormType.
    return Call("POST", "/api/ads", Form(parts), kFormType);
  }
  // Uploads and returns the new ad's id.
  std::string AddAd(const std::string& bytes = "png bytes", const std::string& filename = "a.png",
                    const std::string& type = "image/png") {
    auto r = Upload({{"file", filename, type, bytes}});
    EXPECT_EQ(r.status, 201u) << r.body;
    // at and as_string throw when the answer has no string id, so a failed upload ends the test
    // rather than yielding an empty id.
    return Json(r).at("id").as_string().c_str();
  }
  std::string AddPlaylist(const std::string& name = "Lobby") {
    // The name is pasted into the JSON text unescaped, so callers pass names without quotes or
    // backslashes.
    auto r = Call("POST", "/api/playlists", R"({"name":")" + name + R"("})");
    EXPECT_EQ(r.status, 201u) << r.body;
    return Json(r).at("id").as_string().c_str();
  }
  std::string AddSchedule(const std::string& body) {
    auto r = Call("POST", "/api/schedules", body);
    EXPECT_EQ(r.status, 201u) << r.body;
    // Unlike AddAd, this returns an empty id on failure instead of throwing, so a test keeps
    // running after a refused schedule.
    return r.status == 201 ? Json(r).at("id").as_string().c_str() : "";
  }
  void SetItems(const std::string& playlist, const std::string& items_json) {
    // PUT replaces the playlist's whole item list; success is 204 with no body.
    auto r = Call("PUT", "/api/playlists/" + playlist + "/items", items_json);
    EXPECT_EQ(r.status, 204u) << r.body;
  }
  json::array List(const std::string& target) {
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, 200u) << r.body;
    // Every list endpoint wraps its rows as {"items":[...]}; this returns that array.
    return Json(r).at("items").as_array();
  }

  static json::value Json(const ClientResponse& r) {
    boost::system::error_code ec;
    // Parsing with an error code turns a non-JSON answer into a test failure that prints the body.
    // In that case the returned value is null rather than an exception.
    json::value v = json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }
  static std::vector<std::string> Keys(const json::value& v) {
    std::vector<std::string> keys;
    // Keys come back in the object's own order. The expected lists in the tests are alphabetical,
    // so those checks pin the server's field order and not only the set of fields.
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    return keys;
  }
  // An errorBody answer with exactly these fields, in this order.
  static void ExpectError(const ClientResponse& r, unsigned status, const std::string& code,
                          const std::string& title, const std::string& detail) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    json::object expected;
    expected["code"] = code;
    expected["title"] = title;
    expected["detail"] = detail;
    // Comparing the serialized text checks field order and exact values at once. An empty detail
    // must still be present as "".
    EXPECT_EQ(json::serialize(Json(r)), json::serialize(expected));
  }

  void Exec(const std::string& sql) {
    // Uses a leased store connection to run raw SQL, here to create and drop the triggers that
    // make writes fail. An ASSERT in a void helper returns only from the helper, so the calling
    // test continues.
    auto lease = store_->Acquire({});
    ASSERT_TRUE(lease.ok());
    Status s = lease->conn().Exec(sql.c_str());
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  // The media folder is derived from the fixture's temporary folder in the same way the server
  // derives it.
  std::string MediaDir() const { return config::MediaDir(dir_.path()); }
  std::vector<std::string> MediaFiles() const {
    std::vector<std::string> names;
    // Bare file names are collected. The tests compare them with ad ids, which shows that each
    // stored file is named by its ad's id.
    for (const auto& e : fs::directory_iterator(MediaDir())) names.push_back(e.path().filename());
    // Sorting makes comparisons independent of directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // Moving pos past the inserted text keeps a replacement that contains `from` from being matched
  // again. For example, Replace("{A}-{A}", "{A}", "x") gives "x-x".
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Every error of the table except the list failures (below). In targets and
// bodies, {A} is an ad in playlist {P}, which schedule {S} plays. `fail` is
// SQL that makes the database refuse one kind of write (a trigger named
// fail, dropped after the case).
TEST_F(ContentAPITest, ErrorTable) {
  const std::string a = AddAd();
  const std::string p = AddPlaylist();
  SetItems(p, R"({"items":[{"ad_id":")" + a + R"("}]})");
  // Schedule s plays playlist p. Through a foreign key, that makes deleting p fail in the table
  // below.
  const std::string s = AddSchedule(R"({"name":"s","playlist_id":")" + p + R"("})");
  // An id that has neither an ad row nor a media file.
  const std::string ghost = "0b7e2b9e-2c57-4f4e-9f0e-3c1f5e0d9a11";
  // Appended to "CREATE TRIGGER fail BEFORE <op> ON <table>", this body aborts every matching
  // write with a fixed message.
  const std::string raise = " BEGIN SELECT RAISE(ABORT, 'refused by test'); END";
  // The server's detail is the database message followed by a code in parentheses.
  const std::string refused = "refused by test (1811)";

  // fail is SQL run before the request and is empty when the case needs no trigger. The other
  // fields are the request to send and the exact error answer expected.
  struct Case {
    const char* name;
    std::string fail;
    std::string method, target, body, content_type;
    unsigned status;
    std::string code, title, detail;
  };
  const std::string invalid_upload = "Could not read the upload";
  const std::string invalid_body = "Could not read the request";
  const Case cases[] = {
      {"upload that is not a form", "", "POST", "/api/ads", "{}", "application/json", 400,
       "invalid_upload", invalid_upload, "multipart: the request is not multipart/form-data"},
      {"upload without a file", "", "POST", "/api/ads", Form({{"name", {}, "", "x"}}), kFormType,
       400, "missing_file", "A file is required", ""},
      {"upload of a text file", "", "POST", "/api/ads",
       Form({{"file", "a.txt", "text/plain", "hello"}}), kFormType, 415, "unsupported_media",
       "only image/* and video/* uploads are supported", ""},
      {"empty upload", "", "POST", "/api/ads", Form({{"file", "a.png", "image/png", ""}}),
       kFormType, 500, "upload_error", "Could not store the file", "uploaded file is empty"},
      {"upload whose row is refused", "CREATE TRIGGER fail BEFORE INSERT ON ads" + raise, "POST",
       "/api/ads", Form({{"file", "a.png", "image/png", "x"}}), kFormType, 500, "upload_error",
       "Could not store the file", refused},
      {"ad in use", "", "DELETE", "/api/ads/{A}", "", "", 409, "ad_in_use",
       "this ad is used by a playlist; remove it there first", ""},
      {"ad without a row", "", "DELETE", "/api/ads/" + ghost, "", "", 500, "delete_error",
       "Could not delete the ad",
       "remove " + MediaDir() + "/" + ghost + ": No such file or directory"},
      {"playlist body malformed", "", "POST", "/api/playlists", "{\"name\":", "", 400,
       "invalid_body", invalid_body, "json: incomplete JSON at offset 8"},
      {"playlist without a name", "", "POST", "/api/playlists", R"({"name":" \t "})", "", 400,
       "missing_name", "A playlist name is required", ""},
      {"playlist refused", "CREATE TRIGGER fail BEFORE INSERT ON playlists" + raise, "POST",
       "/api/playlists", R"({"name":"x"})", "", 500, "create_error",
       "Could not create the playlist", refused},
      {"items of a missing playlist", "", "PUT", "/api/playlists/nope/items", "{}", "", 404,
       "unknown_playlist", "No such playlist", ""},
      {"items body malformed", "", "PUT", "/api/playlists/{P}/items", "[1,", "", 400,
       "invalid_body", invalid_body, "json: incomplete JSON at offset 3"},
      {"items with an unknown ad", "", "PUT", "/api/playlists/{P}/items",
       R"({"items":[{"ad_id":"{A}"},{"ad_id":"nope"}]})", "", 400, "unknown_ad",
       "Playlist references an unknown ad", "nope"},
      {"items refused", "CREATE TRIGGER fail BEFORE INSERT ON playlist_items" + raise, "PUT",
       "/api/playlists/{P}/items", R"({"items":[{"ad_id":"{A}"}]})", "", 500, "update_error",
       "Could not update the playlist", refused},
      {"weight above 1000", "", "PUT", "/api/playlists/{P}/items",
       R"({"items":[{"ad_id":"{A}","weight":1000},{"ad_id":"{A}","weight":1001}]})", "", 400,
       "invalid_weight", "Weights must be between 1 and 1000 and add up to at most 10000",
       "item 1 has weight 1001"},
      {"weights above 10000 in all", "", "PUT", "/api/playlists/{P}/items",
       R"({"items":[)" + [] {
         // Ten items of weight 1000 add up to exactly 10000, the allowed total. The final item has
         // no weight and counts as 1, so the sum is 10001 and is refused.
         std::string items;
         for (int i = 0; i < 10; ++i) items += R"({"ad_id":"{A}","weight":1000},)";
         return items;
       }() + R"({"ad_id":"{A}"}]})",
       "", 400, "invalid_weight", "Weights must be between 1 and 1000 and add up to at most 10000",
       "the weights add up to 10001"},
      {"playlist a schedule plays", "", "DELETE", "/api/playlists/{P}", "", "", 500,
       "delete_error", "Could not delete the playlist", "FOREIGN KEY constraint failed (787)"},
      {"schedule body malformed", "", "POST", "/api/schedules", "nul", "", 400, "invalid_body",
       invalid_body, "json: incomplete JSON at offset 3"},
      {"schedule without a name", "", "POST", "/api/schedules",
       R"({"name":" ","playlist_id":"{P}"})", "", 400, "missing_fields",
       "A name and playlist are required", ""},
      {"schedule without a playlist", "", "POST", "/api/schedules", R"({"name":"x"})", "", 400,
       "missing_fields", "A name and playlist are required", ""},
      {"schedule of a missing playlist", "", "POST", "/api/schedules",
       R"({"name":"x","playlist_id":"nope","start_time":"08:00"})", "", 400, "unknown_playlist",
       "No such playlist", ""},
      {"schedule with half a window", "", "POST", "/api/schedules",
       R"({"name":"x","playlist_id":"{P}","start_time":"08:00"})", "", 400, "invalid_window",
       "Start and end time must be set together", ""},
      {"schedule with the other half", "", "POST", "/api/schedules",
       R"({"name":"x","playlist_id":"{P}","start_time":"","end_time":"09:00"})", "", 400,
       "invalid_window", "Start and end time must be set together", ""},
      {"schedule refused", "CREATE TRIGGER fail BEFORE INSERT ON schedules" + raise, "POST",
       "/api/schedules", R"({"name":"x","playlist_id":"{P}"})", "", 500, "create_error",
       "Could not create the schedule", refused},
      {"schedule deletion refused", "CREATE TRIGGER fail BEFORE DELETE ON schedules" + raise,
       "DELETE", "/api/schedules/{S}", "", "", 500, "delete_error",
       "Could not delete the schedule", refused},
      {"settings body malformed", "", "PUT", "/api/settings", "{\"timezone\" 1}", "", 400,
       "invalid_body", invalid_body, "json: syntax error at offset 12"},
      {"unknown zone", "", "PUT", "/api/settings", R"({"timezone":"  Mars/Base "})", "", 400,
       "invalid_timezone", "Unknown time zone", "Mars/Base"},
      {"settings refused", "CREATE TRIGGER fail BEFORE INSERT ON config" + raise, "PUT",
       "/api/settings", R"({"timezone":"UTC"})", "", 500, "save_error", "Could not save settings",
       refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger must exist before the request, so that only the write under test is refused.
    if (!c.fail.empty()) Exec(c.fail);
    auto fill = [&](std::string t) {
      // Placeholders are replaced in both the target and the body, so one case can name the ad,
      // playlist or schedule in either place.
      return Replace(Replace(Replace(std::move(t), "{A}", a), "{P}", p), "{S}", s);
    };
    // When content_type is empty no header is sent; the JSON endpoints accept that.
    auto r = Call(c.method, fill(c.target), fill(c.body), c.content_type);
    ExpectError(r, c.status, c.code, c.title, c.detail);
    // The trigger is dropped after every case. IF EXISTS makes this harmless for cases without
    // one. A trigger left in place would turn later cases into unrelated create failures.
    Exec("DROP TRIGGER IF EXISTS fail");
  }

  // Nothing changed on the way: the one ad with its file, the playlist with
  // its item, the schedule, no setting.
  EXPECT_EQ(MediaFiles(), std::vector<std::string>{a});
  // Every rejected case left the stored state untouched, including the upload refused by the
  // insert trigger, which kept no file.
  EXPECT_EQ(List("/api/ads").size(), 1u);
  EXPECT_EQ(List("/api/playlists").size(), 1u);
  auto items = List("/api/playlists/" + p + "/items");
  ASSERT_EQ(items.size(), 1u);
  // The item still has its original weight of 1, so neither the weight cases nor the refused item
  // write replaced the list.
  EXPECT_EQ(items[0].at("weight").as_int64(), 1);
  EXPECT_EQ(List("/api/schedules").size(), 1u);
  // The refused settings write saved nothing, so the read still falls back to UTC.
  EXPECT_EQ(Json(Call("GET", "/api/settings")).at("timezone").as_string(), "UTC");
}

// The list rows of the table: the database fails under every list.
TEST_F(ContentAPITest, ListsReportTheDatabaseFailure) {
  // The server uses this same store, so once it is closed every query in the handlers fails with
  // "database is closed".
  ASSERT_TRUE(store_->Close().ok());
  const struct {
    const char* target;
    const char* title;
  } cases[] = {{"/api/ads", "Could not list ads"},
               {"/api/playlists", "Could not list playlists"},
               {"/api/playlists/x/items", "Could not list playlist items"},
               {"/api/schedules", "Could not list schedules"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The playlist id "x" needs no row; the failure comes from the query itself.
    ExpectError(Call("GET", c.target), 500, "list_error", c.title, "sql: database is closed");
  }
  // The zone read has no error answer: it falls back to UTC.
  auto zone = Call("GET", "/api/settings");
  EXPECT_EQ(zone.status, 200u);
  // Exact body text: the server's JSON answers end with a newline.
  EXPECT_EQ(zone.body, "{\"timezone\":\"UTC\"}\n");
}

TEST_F(ContentAPITest, EmptyListsAreEmptyArrays) {
  // The items of a playlist that does not exist also answer 200 with an empty list, unlike PUT on
  // the same path, which answers 404.
  for (const char* target : {"/api/ads", "/api/playlists", "/api/schedules",
                             "/api/playlists/none/items"}) {
    SCOPED_TRACE(target);
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"items\":[]}\n");
  }
}

TEST_F(ContentAPITest, UploadAnswersAndListsTheAd) {
  // 100000 bytes, large enough that the file cannot fit in a single small read.
  const std::string bytes = Pattern(100000, 1);
  // The name field's leading spaces and trailing escaped bytes are trimmed, giving "Spring sale".
  auto r = Upload({{"name", {}, "", "  Spring sale \xC2\xA0"}, {"file", "sale.png", "image/png", bytes}});
  ASSERT_EQ(r.status, 201u) << r.body;
  json::value created = Json(r);
  // The create answer carries only these four fields; the list row below adds created_at,
  // duration_ms and mime_type.
  EXPECT_EQ(Keys(created), (std::vector<std::string>{"id", "name", "size_bytes", "type"}));
  const std::string id = created.at("id").as_string().c_str();
  EXPECT_EQ(created.at("name").as_string(), "Spring sale");
  // type is the broad category, while the list reports the full mime_type.
  EXPECT_EQ(created.at("type").as_string(), "image");
  EXPECT_EQ(created.at("size_bytes").as_int64(), 100000);
  // EXPECT_TRUE on == avoids printing 100000 bytes when the check fails.
  EXPECT_TRUE(testing::ReadFile(content_->MediaPath(id)) == bytes);

  auto ads = List("/api/ads");
  ASSERT_EQ(ads.size(), 1u);
  EXPECT_EQ(Keys(ads[0]), (std::vector<std::string>{"created_at", "duration_ms", "id", "mime_type",
                                                    "name", "size_bytes", "type"}));
  // An image upload has no duration, so the field is null rather than absent.
  EXPECT_TRUE(ads[0].at("duration_ms").is_null());
  EXPECT_EQ(ads[0].at("mime_type").as_string(), "image/png");
  const std::string created_at = ads[0].at("created_at").as_string().c_str();
  EXPECT_EQ(created_at.size(), 20u) << created_at;  // 2026-05-01T10:15:30Z
  EXPECT_EQ(created_at.back(), 'Z');
  auto row = store_->GetAd({}, id);
  ASSERT_TRUE(row.ok() && row->has_value());
  // The stored digest is the SHA-256 hex of the exact uploaded bytes.
  EXPECT_EQ((*row)->SHA256, platform::Sha256Hex(bytes));
}

TEST_F(ContentAPITest, UploadTypesAndNames) {
  struct Case {
    const char* name;
    std::vector<FormPart> parts;
    unsigned status;
    std::string ad_name, mime_type;
  };
  const Case cases[] = {
      {"octet-stream with .png", {{"file", "photo.png", "application/octet-stream", "x"}}, 201,
       "photo.png", "image/png"},
      {"no type, capital extension", {{"file", "CLIP.MP4", "", "x"}}, 201, "CLIP.MP4", "video/mp4"},
      {"declared type wins over the extension", {{"file", "a.png", "video/webm", "x"}}, 201,
       "a.png", "video/webm"},
      {"octet-stream with .txt", {{"file", "notes.txt", "application/octet-stream", "x"}}, 415, "",
       ""},
      {"octet-stream without extension", {{"file", "blob", "application/octet-stream", "x"}}, 415,
       "", ""},
      {"capital type", {{"file", "a.png", "Image/PNG", "x"}}, 415, "", ""},
      {"folders in the file name", {{"name", {}, "", "   "}, {"file", "a/b/c.png", "image/png", "x"}},
       201, "c.png", "image/png"},
      {"windows folders", {{"file", "C:\\\\Users\\\\me\\\\d.gif", "", "x"}}, 201, "d.gif",
       "image/gif"},
      {"name after the file", {{"file", "a.png", "image/png", "x"}, {"name", {}, "", " Late "}},
       201, "Late", "image/png"},
      {"first name field wins, other fields and files skipped",
       {{"note", {}, "", "n"}, {"name", {}, "", "First"}, {"name", {}, "", "Second"},
        {"other", "o.png", "image/png", "skip"}, {"file", "a.png", "image/png", "x"},
        {"file", "b.png", "image/png", "second file"}},
       201, "First", "image/png"},
      {"file field without a file name is text", {{"file", {}, "", "x"}}, 400, "", ""},
  };
  // The cases share one database, so ads from earlier cases remain while later ones run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Upload(c.parts);
    // ASSERT stops the whole test at the first status mismatch, since later checks would read an
    // id that does not exist.
    ASSERT_EQ(r.status, c.status) << r.body;
    // Refused uploads have no row to inspect; the count check after the loop covers them.
    if (c.status != 201) continue;
    const std::string id = Json(r).at("id").as_string().c_str();
    auto ad = store_->GetAd({}, id);
    ASSERT_TRUE(ad.ok() && ad->has_value());
    EXPECT_EQ((*ad)->Name, c.ad_name);
    EXPECT_EQ((*ad)->MimeType, c.mime_type);
    // Every accepted case uploads the single byte "x".
    EXPECT_EQ(testing::ReadFile(content_->MediaPath(id)), "x");
  }
  // Refused uploads left nothing: one file per stored ad.
  EXPECT_EQ(MediaFiles().size(), List("/api/ads").size());
}

TEST_F(ContentAPITest, BrokenUploadsLeaveNothingBehind) {
  // A 300000-byte file, so the body is read in many chunks before any error shows up.
  const std::string good = Form({{"file", "a.png", "image/png", Pattern(300000, 2)}});
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string detail;
  };
  // Every case is a malformed body answered with 400 invalid_upload. Some break only after the
  // file bytes have arrived, which tests that partial files are removed.
  const Case cases[] = {
      {"no boundary", "multipart/form-data", good, "multipart: no boundary in the Content-Type"},
      {"another boundary", "multipart/form-data; boundary=other", good,
       "multipart: the body does not contain the boundary"},
      {"no closing boundary", kFormType, good.substr(0, good.size() - 30),
       "multipart: the body ends before the closing boundary"},
      {"broken after the file", kFormType,
       good.substr(0, good.size() - 4) + "\r\nContent-Disposition: form-data; name=\"name\"\r\n",
       "multipart: the body ends before the closing boundary"},
      {"name field too long", kFormType,
       Form({{"file", "a.png", "image/png", "x"}, {"name", {}, "", std::string(70000, 'n')}}),
       "multipart: the \"name\" field is longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Call("POST", "/api/ads", c.body, c.content_type), 400, "invalid_upload",
                "Could not read the upload", c.detail);
    // Checking after each case shows that no partial file and no row outlived any single failure.
    EXPECT_TRUE(MediaFiles().empty());
    EXPECT_TRUE(List("/api/ads").empty());
  }

  // A client that stops sending in the middle of the file.
  testing::RawConnection conn;
  // A raw socket lets the request declare a Content-Length and then send fewer bytes, which the
  // HTTP client helper would not do.
  ASSERT_TRUE(conn.Connect(port_));
  ASSERT_TRUE(conn.Write("POST /api/ads HTTP/1.1\r\nHost: x\r\nContent-Type: " + kFormType +
                         "\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n" +
                         good.substr(0, good.size() / 2)));
  // Closing the write side makes the server hit end of stream in the middle of the file. It still
  // answers 400 invalid_upload on the same connection before closing.
  conn.ShutdownWrite();
  // Reads until the server closes the connection, so the whole answer is available to inspect.
  const std::string answer = conn.ReadToEnd();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_NE(answer.find("\"invalid_upload\""), std::string::npos) << answer;
  // The half-written file is gone and no row was added.
  EXPECT_TRUE(MediaFiles().empty());
  EXPECT_TRUE(List("/api/ads").empty());
}

TEST_F(ContentAPITest, DeletingAnAdInUse) {
  const std::string a = AddAd();
  const std::string p = AddPlaylist();
  SetItems(p, R"({"items":[{"ad_id":")" + a + R"("}]})");
  // The delete is refused with 409 while a playlist item points at the ad, and the media file
  // stays in place.
  EXPECT_EQ(Call("DELETE", "/api/ads/" + a).status, 409u);
  EXPECT_TRUE(fs::exists(content_->MediaPath(a)));
  SetItems(p, R"({"items":[]})");
  // Once the playlist is emptied, the same delete succeeds and removes both the row and the file.
  auto r = Call("DELETE", "/api/ads/" + a);
  EXPECT_EQ(r.status, 204u);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(MediaFiles().empty());
  EXPECT_TRUE(List("/api/ads").empty());
}

TEST_F(ContentAPITest, PlaylistsAndTheirItems) {
  // The JSON escapes encode a leading ideographic space and a trailing newline, and both are
  // trimmed. Text after the first JSON value is ignored.
  auto created = Call("POST", "/api/playlists", "{\"name\":\"\\u3000 Window \\n\"} trailing text");
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string p = Json(created).at("id").as_string().c_str();
  // The create answer is exactly the id and the trimmed name, in that order.
  EXPECT_EQ(created.body, "{\"id\":\"" + p + "\",\"name\":\"Window\"}\n");
  AddPlaylist("Atrium");
  auto lists = List("/api/playlists");
  ASSERT_EQ(lists.size(), 2u);
  // Playlists are listed by name, so "Atrium" comes before "Window" even though it was created
  // later.
  EXPECT_EQ(lists[0].at("name").as_string(), "Atrium");
  EXPECT_EQ(Keys(lists[0]), (std::vector<std::string>{"id", "name", "updated_at"}));

  const std::string a = AddAd("a");
  const std::string b = AddAd("b");
  // The same ad may appear twice. A duration of -5 and a weight of 0 are replaced by the defaults
  // of 10000 ms and 1 rather than refused. The unknown member "extra" is ignored.
  SetItems(p, R"({"items":[{"ad_id":")" + a + R"("},{"ad_id":")" + b +
                  R"(","duration_ms":-5,"weight":0},{"ad_id":")" + a +
                  R"(","duration_ms":2500,"weight":1000,"extra":true}]})");
  auto items = List("/api/playlists/" + p + "/items");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("duration_ms").as_int64(), 10000);
  EXPECT_EQ(items[0].at("weight").as_int64(), 1);
  EXPECT_EQ(items[1].at("ad_id").as_string(), b);
  EXPECT_EQ(items[1].at("duration_ms").as_int64(), 10000);
  EXPECT_EQ(items[1].at("weight").as_int64(), 1);
  EXPECT_EQ(items[2].at("duration_ms").as_int64(), 2500);
  EXPECT_EQ(items[2].at("weight").as_int64(), 1000);
  // Items are listed in the order sent, with only these three fields.
  EXPECT_EQ(Keys(items[0]), (std::vector<std::string>{"ad_id", "duration_ms", "weight"}));

  // An unknown ad anywhere in the list leaves the old items.
  auto r = Call("PUT", "/api/playlists/" + p + "/items",
                R"({"items":[{"ad_id":")" + b + R"("},{"ad_id":"gone"}]})");
  // An unknown ad anywhere in the list refuses the whole PUT, so validation runs before the old
  // items are replaced.
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(List("/api/playlists/" + p + "/items").size(), 3u);

  // A missing playlist answers 404 whatever the body.
  for (const char* body : {"", "{", "[]", "{\"items\":[{\"ad_id\":\"gone\"}]}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Call("PUT", "/api/playlists/gone/items", body).status, 404u);
  }

  // Absent or null items empty the playlist.
  for (const char* body : {"{}", "{\"items\":null}", "null"}) {
    SCOPED_TRACE(body);
    SetItems(p, R"({"items":[{"ad_id":")" + a + R"("}]})");
    SetItems(p, body);
    EXPECT_TRUE(List("/api/playlists/" + p + "/items").empty());
  }

  // Deleting a playlist takes its items; deleting one that is not there is fine.
  SetItems(p, R"({"items":[{"ad_id":")" + a + R"("}]})");
  // Deleting is idempotent: a second delete of the same playlist also answers 204.
  EXPECT_EQ(Call("DELETE", "/api/playlists/" + p).status, 204u);
  EXPECT_EQ(Call("DELETE", "/api/playlists/" + p).status, 204u);
  EXPECT_TRUE(List("/api/playlists/" + p + "/items").empty());
  // The ad can now be deleted, because deleting the playlist removed the item that used it.
  EXPECT_EQ(Call("DELETE", "/api/ads/" + a).status, 204u);
}

TEST_F(ContentAPITest, SchedulesDefaultsAndDays) {
  const std::string p = AddPlaylist();
  struct Case {
    // Single-letter names double as the schedules' names and fix their order in the listing below.
    const char* name;
    std::string extra;  // further JSON members
    std::string days;
    bool active;
    std::string start_date, end_time;
  };
  const Case cases[] = {
      {"a", R"(,"days_of_week":[7,1,9,1])", "7,1,1", true, "", ""},
      {"b", R"(,"days_of_week":[0,8])", "1,2,3,4,5,6,7", true, "", ""},
      {"c", R"(,"days_of_week":[],"is_active":false)", "1,2,3,4,5,6,7", false, "", ""},
      {"d", R"(,"is_active":null,"days_of_week":null)", "1,2,3,4,5,6,7", true, "", ""},
      {"e", R"(,"start_date":"someday","start_time":"08:00","end_time":"7pm","is_active":true)",
       "1,2,3,4,5,6,7", true, "someday", "7pm"},
      {"f", R"(,"days_of_week":[null,5])", "5", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = AddSchedule(std::string(R"({"name":")") + c.name +
                                       R"(","playlist_id":")" + p + "\"" + c.extra + "}");
    // The list is ordered by priority, not by creation time, so the new schedule is found by its
    // id.
    auto list = List("/api/schedules");
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const json::value& v) { return v.at("id").as_string() == id; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ(it->at("days_of_week").as_string(), c.days);
    EXPECT_EQ(it->at("is_active").as_bool(), c.active);
    EXPECT_EQ(it->at("start_date").as_string(), c.start_date);
    EXPECT_EQ(it->at("end_time").as_string(), c.end_time);
    EXPECT_EQ(it->at("end_date").as_string(), "");
  }

  // Listed by priority, then by name; every key of the record.
  AddSchedule(R"({"name":"z","playlist_id":")" + p + R"(","priority":5})");
  AddSchedule(R"({"name":" y ","playlist_id":")" + p + R"(","priority":5})");
  auto list = List("/api/schedules");
  // Eight rows: the six cases above plus these two.
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].at("name").as_string(), "y");
  EXPECT_EQ(list[1].at("name").as_string(), "z");
  EXPECT_EQ(list[1].at("priority").as_int64(), 5);
  // Next come the default-priority schedules, ordered by name from "a".
  EXPECT_EQ(list[2].at("name").as_string(), "a");
  EXPECT_EQ(Keys(list[0]),
            (std::vector<std::string>{"days_of_week", "end_date", "end_time", "id", "is_active",
                                      "name", "playlist_id", "priority", "start_date",
                                      "start_time"}));
  auto created = Call("POST", "/api/schedules", R"({"name":"k","playlist_id":")" + p + "\"}");
  // Creating a schedule answers with only the id, unlike a playlist, whose answer also echoes the
  // name.
  EXPECT_EQ(Keys(Json(created)), std::vector<std::string>{"id"});

  // A used playlist cannot go until its schedules have gone.
  EXPECT_EQ(Call("DELETE", "/api/playlists/" + p).status, 500u);
  for (const auto& s : List("/api/schedules")) {
    EXPECT_EQ(Call("DELETE", std::string("/api/schedules/") + s.at("id").as_string().c_str()).status,
              204u);
  }
  // Deleting a schedule that does not exist still answers 204.
  EXPECT_EQ(Call("DELETE", "/api/schedules/gone").status, 204u);
  EXPECT_EQ(Call("DELETE", "/api/playlists/" + p).status, 204u);
}

TEST_F(ContentAPITest, BodiesDecodeStrictly) {
  const std::string p = AddPlaylist();
  const std::string a = AddAd();
  struct Case {
    const char* name;
    std::string method, target, body;
    std::string detail;
  };
  const std::string schedule = "/api/schedules";
  const std::string items = "/api/playlists/" + p + "/items";
  // Each case must fail JSON decoding with the exact detail. The details name the offending member
  // path, such as "items[1]".
  const Case cases[] = {
      {"fractional priority", "POST", schedule,
       R"({"name":"x","playlist_id":")" + p + R"(","priority":1.5})",
       "json: \"priority\" must be an integer"},
      {"priority with an exponent", "POST", schedule,
       R"({"name":"x","playlist_id":")" + p + R"(","priority":1e3})",
       "json: \"priority\" must be an integer"},
      {"priority beyond 64 bits", "POST", schedule,
       R"({"name":"x","playlist_id":")" + p + R"(","priority":9223372036854775808})",
       "json: \"priority\" must be an integer"},
      {"number as name", "POST", "/api/playlists", R"({"name":5})", "json: \"name\" must be a string"},
      {"text as flag", "POST", schedule,
       R"({"name":"x","playlist_id":")" + p + R"(","is_active":"yes"})",
       "json: \"is_active\" must be true or false"},
      {"text as days", "POST", schedule,
       R"({"name":"x","playlist_id":")" + p + R"(","days_of_week":"1,2"})",
       "json: \"days_of_week\" must be an array of integers"},
      {"text among days", "POST", schedule,
       R"({"name":"x","playlist_id":")" + p + R"(","days_of_week":[1,"2"]})",
       "json: \"days_of_week[1]\" must be an integer"},
      {"items as object", "PUT", items, R"({"items":{}})", "json: \"items\" must be an array of objects"},
      {"item as number", "PUT", items, R"({"items":[{"ad_id":")" + a + R"("},5]})",
       "json: \"items[1]\" must be an object"},
      {"weight as text", "PUT", items, R"({"items":[{"ad_id":")" + a + R"(","weight":"2"}]})",
       "json: \"items[0].weight\" must be an integer"},
      {"ad id as number", "PUT", items, R"({"items":[{"ad_id":7}]})",
       "json: \"items[0].ad_id\" must be a string"},
      {"array body", "POST", "/api/playlists", R"(["name"])", "json: the body must be a JSON object"},
      {"empty body", "PUT", "/api/settings", "", "json: the body is empty"},
      {"blank body", "PUT", "/api/settings", " \r\n", "json: the body is empty"},
      {"number as zone", "PUT", "/api/settings", R"({"timezone":1})",
       "json: \"timezone\" must be a string"},
      {"body over 64 KiB", "POST", "/api/playlists",
       R"({"name":"x","pad":")" + std::string(65536, ' ') + "\"}", "http: request body too large"},
      {"items body over 1 MiB", "PUT", items,
       R"({"items":[],"pad":")" + std::string(1 << 20, ' ') + "\"}", "http: request body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Call(c.method, c.target, c.body), 400, "invalid_body", "Could not read the request",
                c.detail);
  }
  // None of the rejected bodies created anything: no schedule, and only the playlist from setup.
  EXPECT_EQ(List("/api/schedules").size(), 0u);
  EXPECT_EQ(List("/api/playlists").size(), 1u);

  // The limits are on the body's bytes: exactly 64 KiB is fine, and only
  // the first JSON value counts, whatever follows it.
  std::string exact = R"({"name":"fits"})";
  // The body is padded with spaces to exactly 65536 bytes, the playlist limit.
  exact += std::string(65536 - exact.size(), ' ');
  EXPECT_EQ(Call("POST", "/api/playlists", exact).status, 201u);
  // One more byte goes over the limit and is refused, even though it is only whitespace.
  EXPECT_EQ(Call("POST", "/api/playlists", exact + " ").status, 400u);
  // Only the first value is decoded, so the invalid name and the garbage after it are ignored.
  EXPECT_EQ(Call("POST", "/api/playlists", R"({"name":"first"}{"name":5} garbage [)").status, 201u);
  std::string big_items = R"({"items":[{"ad_id":")" + a + R"("}]})";
  // The items endpoint allows up to 1 MiB; here the body is padded with newlines to exactly 1 <<
  // 20 bytes.
  big_items += std::string((1 << 20) - big_items.size(), '\n');
  SetItems(p, big_items);
}

TEST_F(ContentAPITest, TimeZoneSetting) {
  struct Case {
    // sent is the zone in the PUT body, saved is what the PUT answers, and read_back is what a
    // later GET returns.
    std::string sent, saved, read_back;
  };
  const Case cases[] = {
      {"  Europe/Berlin \t", "Europe/Berlin", "Europe/Berlin"},
      {"UTC", "UTC", "UTC"},
      {"", "", "UTC"},
      {"Local", "Local", "Local"},
      {"America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires",
       "America/Argentina/Buenos_Aires"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    json::object body;
    body["timezone"] = c.sent;
    auto r = Call("PUT", "/api/settings", json::serialize(body));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(Json(r).at("timezone").as_string(), c.saved);
    EXPECT_EQ(Call("GET", "/api/settings").body, "{\"timezone\":\"" + c.read_back + "\"}\n");
  }
  // Refused names include an unknown region, relative and absolute file paths, a lowercase "utc"
  // (matching is case-sensitive) and a numeric offset.
  for (const char* bad : {"Mars/Base", "../../etc/passwd", "/usr/share/zoneinfo/UTC", "utc",
                          "+02:00"}) {
    SCOPED_TRACE(bad);
    json::object body;
    body["timezone"] = bad;
    EXPECT_EQ(Call("PUT", "/api/settings", json::serialize(body)).status, 400u);
  }
  // An absent zone is the empty name: UTC.
  EXPECT_EQ(Call("PUT", "/api/settings", "{}").body, "{\"timezone\":\"\"}\n");
}

// Many uploads at once, with lists in between: every 201 is exactly one row
// and one file of the right size and digest, and every listed ad already has
// its complete file.
TEST_F(ContentAPITest, ConcurrentUploadsStayConsistent) {
  constexpr int kUploads = 20;
  std::vector<std::string> ids(kUploads);
  std::vector<std::string> bodies(kUploads);
  // Sizes step by 37000 bytes, from 200000 up to 903000, so each upload has a different size and
  // its own seed.
  for (int i = 0; i < kUploads; ++i) bodies[i] = Pattern(200000 + 37000 * i, 100 + i);
  // Tells the listers that uploads are still running; the listers read it while the main thread
  // clears it.
  std::atomic<bool> uploading{true};
  // Counts failed lists and listed ads whose file is missing or not yet full size.
  std::atomic<int> listed_without_file{0};

  std::vector<std::thread> listers;
  for (int t = 0; t < 2; ++t) {
    listers.emplace_back([&] {
      testing::HttpClient client(port_);
      // Each lister runs until uploads finish and at least two rounds, so both do some listing
      // even if every upload ends first.
      for (int round = 0; uploading || round < 2; ++round) {
        auto r = client.Get("/api/ads");
        // A failed list is counted as a failure too, since it could hide a row listed before its
        // file existed.
        if (!r.ok() || r->status != 200) {
          ++listed_without_file;
          continue;
        }
        const json::value listed = json::parse(r->body);
        for (const auto& ad : listed.at("items").as_array()) {
          const std::string path = content_->MediaPath(ad.at("id").as_string().c_str());
          std::error_code ec;
          // With an error code, a missing file gives (uintmax_t)-1 instead of throwing, so missing
          // and partially written files both fail the size check.
          if (fs::file_size(path, ec) != static_cast<std::uintmax_t>(ad.at("size_bytes").as_int64())) {
            ++listed_without_file;
          }
        }
      }
    });
  }
  std::vector<std::thread> uploaders;
  for (int i = 0; i < kUploads; ++i) {
    // i is captured by value. Each thread writes only its own element of ids, and ids is read only
    // after the joins.
    uploaders.emplace_back([&, i] {
      testing::HttpClient client(port_);
      auto r = client.Do("POST", "/api/ads", {{"Content-Type", kFormType}},
                         Form({{"name", {}, "", "ad " + std::to_string(i)},
                               {"file", "f.mp4", "video/mp4", bodies[i]}}));
      // A failed upload leaves its id empty, which is reported per upload after the joins.
      if (r.ok() && r->status == 201) ids[i] = json::parse(r->body).at("id").as_string().c_str();
    });
  }
  for (auto& t : uploaders) t.join();
  // Cleared only after every upload has finished, so the listers' last rounds see all rows.
  uploading = false;
  for (auto& t : listers) t.join();

  EXPECT_EQ(listed_without_file.load(), 0);
  auto ads = store_->ListAds({});
  ASSERT_TRUE(ads.ok());
  // Exactly one row per upload: no upload was lost or stored twice.
  ASSERT_EQ(ads->size(), static_cast<std::size_t>(kUploads));
  std::vector<std::string> expected_files;
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(ids[i].empty()) << "upload " << i << " failed";
    auto row = store_->GetAd({}, ids[i]);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->Name, "ad " + std::to_string(i));
    EXPECT_EQ((*row)->SizeBytes, static_cast<std::int64_t>(bodies[i].size()));
    EXPECT_EQ((*row)->SHA256, platform::Sha256Hex(bodies[i]));
    const std::string file = testing::ReadFile(content_->MediaPath(ids[i]));
    EXPECT_EQ(file.size(), bodies[i].size());
    // The file on disk hashes to the stored digest, so concurrent writes did not mix bytes between
    // uploads.
    EXPECT_EQ(platform::Sha256Hex(file), (*row)->SHA256);
    expected_files.push_back(ids[i]);
  }
  std::sort(expected_files.begin(), expected_files.end());
  // The media folder holds exactly one file per ad and nothing else.
  EXPECT_EQ(MediaFiles(), expected_files);
}

}  // namespace
}  // namespace corvelle::server
