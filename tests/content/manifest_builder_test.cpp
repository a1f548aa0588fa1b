// The manifest document built from a real database: its exact bytes, what is
// left out, the weekday text, the zone setting, and the content hash.
#include <gtest/gtest.h>

#include <boost/json/value_to.hpp>
#include <functional>
#include <map>
#include <stop_token>

#include "base/json.h"
#include "content_fixture.h"
#include "platform/sha256.h"

namespace corvelle::content {
namespace {

using namespace std::chrono_literals;

TEST(ManifestJSON, EmptyDatabase) {
  ContentWorld w;
  // With no rows, media and schedules are null rather than empty arrays. generated_at drops the
  // .75 fraction, and device_id is host.
  w.now = At("2026-05-01T10:15:30.75+00:00");
  const ManifestDocument doc = w.Manifest();
  EXPECT_EQ(doc.Bytes,
            R"({"version":1,"generated_at":"2026-05-01T10:15:30Z","device_id":"host",)"
            R"("timezone":"UTC","media":null,"schedules":null})");
  // 64 characters: a SHA-256 digest in hex.
  EXPECT_EQ(doc.ContentHash.size(), 64u);
}

// Every rule of the document's shape in one database: schedule order,
// left-out keys, weekday text, inactive and empty schedules, items whose ad
// is gone, media listed once in the order of first use, unused ads.
TEST(ManifestJSON, ExactDocument) {
  ContentWorld w;
  w.now = At("2026-05-01T10:15:30+00:00");
  // The zone is served as stored.
  w.Zone("Asia/Karachi");
  // Fixture ads have size 1000 plus the id's length, so 1004 for these four-character ids. Each
  // digest is 64 copies of the id's last character.
  w.Ad("ad-a", "video", 30000);
  w.Ad("ad-b");
  w.Ad("ad-c");  // used by no playlist
  w.Ad("ad-d");  // used only by an inactive schedule
  w.Ad("ad-e");
  // ad-b is used twice here, yet the media list names it once, first, since it is used first.
  w.Playlist("pl-main", {{"ad-b", 5000, 2}, {"ad-a", 10000, 1}, {"ad-b", 7000, 3}});
  w.Playlist("pl-side", {{"ad-e", 8000, 1}, {"ad-a", 6000, 4}});
  // An empty playlist leaves its schedule, s-empty, out of the document.
  w.Playlist("pl-empty", {});
  w.Playlist("pl-off", {{"ad-d", 4000, 1}});
  // A row whose ad has gone (a database written without foreign keys).
  {
    // Foreign keys are switched off around the insert so that a row can name a missing ad. The
    // builder then drops that row from pl-side's items.
    auto lease = w.store->Acquire({});
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE(lease->conn()
                    .Exec("PRAGMA foreign_keys = OFF;"
                          "INSERT INTO playlist_items VALUES "
                          "('ghost', 'pl-side', 'ad-gone', -1, 9000, 1);"
                          "PRAGMA foreign_keys = ON;")
                    .ok());
  }
  // "1, 3,x,9" becomes [1,3,9]: spaces are trimmed, a non-number is dropped, and 9 is kept.
  w.Schedule({.ID = "s-main", .Name = "Main", .PlaylistID = "pl-main", .Priority = 10,
              .StartDate = "2026-05-01", .EndDate = "2026-06-30", .DaysOfWeek = "1, 3,x,9",
              .StartTime = "08:00", .EndTime = "17:30:00"});
  // With no dates, times or days, those keys are left out and days_of_week lists all seven.
  w.Schedule({.ID = "s-side", .Name = "Side", .PlaylistID = "pl-side", .Priority = 1});
  // Priority 10 is listed first. Of the two at priority 1, s-alpha comes before s-side.
  w.Schedule({.ID = "s-alpha", .Name = "Alpha", .PlaylistID = "pl-side", .Priority = 1,
              .EndDate = "2026-12-31", .DaysOfWeek = "6,7"});
  w.Schedule({.ID = "s-empty", .PlaylistID = "pl-empty", .Priority = 5});
  // Inactive: it is left out, and so is ad-d, which only it uses.
  w.Schedule({.ID = "s-off", .PlaylistID = "pl-off", .Priority = 7, .IsActive = false});

  const std::string a(64, 'a'), b(64, 'b'), e(64, 'e');
  const std::string expected =
      R"({"version":1,"generated_at":"2026-05-01T10:15:30Z","device_id":"host",)"
      R"("timezone":"Asia/Karachi","media":[)"
      R"({"ad_id":"ad-b","url":"/api/screen/media/ad-b","sha256":")" + b +
      R"(","size_bytes":1004,"type":"image","duration_ms":null},)"
      R"({"ad_id":"ad-a","url":"/api/screen/media/ad-a","sha256":")" + a +
      R"(","size_bytes":1004,"type":"video","duration_ms":30000},)"
      R"({"ad_id":"ad-e","url":"/api/screen/media/ad-e","sha256":")" + e +
      R"(","size_bytes":1004,"type":"image","duration_ms":null}],)"
      R"("schedules":[)"
      R"({"schedule_id":"s-main","playlist_id":"pl-main","priority":10,)"
      R"("start_date":"2026-05-01","end_date":"2026-06-30","days_of_week":[1,3,9],)"
      R"("start_time":"08:00","end_time":"17:30:00","items":[)"
      R"({"ad_id":"ad-b","duration_ms":5000,"weight":2},)"
      R"({"ad_id":"ad-a","duration_ms":10000,"weight":1},)"
      R"({"ad_id":"ad-b","duration_ms":7000,"weight":3}]},)"
      R"({"schedule_id":"s-alpha","playlist_id":"pl-side","priority":1,)"
      R"("end_date":"2026-12-31","days_of_week":[6,7],"items":[)"
      R"({"ad_id":"ad-e","duration_ms":8000,"weight":1},)"
      R"({"ad_id":"ad-a","duration_ms":6000,"weight":4}]},)"
      R"({"schedule_id":"s-side","playlist_id":"pl-side","priority":1,)"
      R"("days_of_week":[1,2,3,4,5,6,7],"items":[)"
      R"({"ad_id":"ad-e","duration_ms":8000,"weight":1},)"
      R"({"ad_id":"ad-a","duration_ms":6000,"weight":4}]}]})";
  const ManifestDocument doc = w.Manifest();
  EXPECT_EQ(doc.Bytes, expected);

  // The served bytes are the project encoder's, and the hash is that of the
  // same document with version 0 and an empty generated_at.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(doc.Bytes, ec);
  ASSERT_FALSE(ec);
  // Re-encoding the parsed value gives the same bytes, so key order and number forms are those of
  // json::Encode.
  EXPECT_EQ(json::Encode(v), doc.Bytes);
  // The hash leaves out version and generation time: it is taken over the document with version 0
  // and generated_at empty.
  v.get_object()["version"] = 0;
  v.get_object()["generated_at"] = "";
  EXPECT_EQ(doc.ContentHash, platform::Sha256Hex(json::Encode(v)));
}

TEST(ManifestJSON, WeekdayText) {
  // The cases show that empty or all-invalid text gives all seven days; repeats and order are
  // kept; whitespace is trimmed; signs are read, so +3 is 3 and -1 and 0 are kept; and decimals,
  // trailing letters, hex and numbers too big to fit are dropped.
  struct Case {
    const char* stored;
    std::vector<std::int64_t> days;
  } const cases[] = {
      {"1, 3,x,9", {1, 3, 9}},
      {"", {1, 2, 3, 4, 5, 6, 7}},
      {"x, ,y", {1, 2, 3, 4, 5, 6, 7}},
      {",,", {1, 2, 3, 4, 5, 6, 7}},
      {"7,7,1", {7, 7, 1}},
      {" \t2 \n", {2}},
      {"1,,5", {1, 5}},
      {"+3,-1,0", {3, -1, 0}},
      {"1.5,2x,0x3,3", {3}},
      {"99999999999999999999,4", {4}},
  };
  ContentWorld w;
  w.Ad("ad");
  w.Playlist("pl", {{"ad", 1000}});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // One schedule per case, all sharing one playlist and keyed s0, s1 and so on, so results are
    // matched by id whatever the document order.
    w.Schedule({.ID = "s" + std::to_string(i), .PlaylistID = "pl",
                .DaysOfWeek = cases[i].stored});
  }
  const boost::json::object doc = w.ManifestObject();
  std::map<std::string, std::vector<std::int64_t>> days;
  for (const auto& s : doc.at("schedules").as_array()) {
    days[std::string(s.at("schedule_id").as_string())] =
        boost::json::value_to<std::vector<std::int64_t>>(s.at("days_of_week"));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].stored);
    EXPECT_EQ(days["s" + std::to_string(i)], cases[i].days);
  }
}

TEST(ManifestJSON, ZoneSetting) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    const char* zone;
  } const cases[] = {
      {"unset", std::nullopt, "UTC"},
      {"empty", "", "UTC"},
      {"set", "Europe/Berlin", "Europe/Berlin"},
      // Served as stored; evaluation falls back to UTC for it.
      {"not a zone", "Mars/Base", "Mars/Base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentWorld w;
    if (c.stored) w.Zone(*c.stored);
    // The manifest's timezone and Service::Timezone agree in every case, including a name that is
    // not a zone.
    EXPECT_EQ(w.ManifestObject().at("timezone"), c.zone);
    EXPECT_EQ(w.service->Timezone({}), c.zone);
  }
}

// A shop with two active schedules; each case changes something and says
// whether a screen would play anything different.
void Shop(ContentWorld& w) {
  w.now = At("2026-05-01T10:15:30+00:00");
  w.Zone("Europe/Berlin");
  w.Ad("x");
  w.Ad("y", "video", 12000);
  w.Playlist("p", {{"x", 5000, 1}, {"y", 6000, 1}});
  w.Playlist("q", {{"y", 1000, 1}});
  // s1 outranks s2, but both are active and both appear in the document.
  w.Schedule({.ID = "s1", .PlaylistID = "p", .Priority = 2});
  w.Schedule({.ID = "s2", .PlaylistID = "q", .Priority = 1});
}

TEST(ManifestJSON, ContentHash) {
  struct Case {
    const char* name;
    std::function<void(ContentWorld&)> change;
    bool changes;
  } const cases[] = {
      {"nothing, a second later", [](ContentWorld& w) { w.now += 1s; }, false},
      {"the same items saved again, a second later",
       [](ContentWorld& w) {
         w.now += 1s;
         // Saving the same items again writes rows with the same ids and values, so the hash
         // stays.
         w.Playlist("p", {{"x", 5000, 1}, {"y", 6000, 1}});
       },
       false},
      {"an ad that no active schedule uses", [](ContentWorld& w) { w.Ad("z"); }, false},
      {"an inactive schedule",
       [](ContentWorld& w) {
         // At priority 9 this schedule would outrank the others, but being inactive it is left out
         // with its playlist.
         w.Playlist("r", {{"x", 1, 1}});
         w.Schedule({.ID = "s3", .PlaylistID = "r", .Priority = 9, .IsActive = false});
       },
       false},
      {"a weight from 1 to 2",
       [](ContentWorld& w) { w.Playlist("p", {{"x", 5000, 2}, {"y", 6000, 1}}); }, true},
      {"a duration", [](ContentWorld& w) { w.Playlist("q", {{"y", 1001, 1}}); }, true},
      {"a schedule deactivated",
       [](ContentWorld& w) {
         // Schedule deletes s2 and recreates it inactive, which removes it from the document.
         w.Schedule({.ID = "s2", .PlaylistID = "q", .Priority = 1, .IsActive = false});
       },
       true},
      {"a window",
       [](ContentWorld& w) {
         // Only a start and end time are added to s2, and that alone changes the hash.
         w.Schedule({.ID = "s2", .PlaylistID = "q", .Priority = 1, .StartTime = "08:00",
                     .EndTime = "12:00"});
       },
       true},
      {"the zone", [](ContentWorld& w) { w.Zone("Asia/Karachi"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentWorld w;
    Shop(w);
    const ManifestDocument before = w.Manifest();
    // The change is made in the same world, so before and after differ only by it.
    c.change(w);
    const ManifestDocument after = w.Manifest();
    EXPECT_EQ(after.ContentHash != before.ContentHash, c.changes);
  }
}

TEST(ManifestJSON, BuildsASecondApartDifferOnlyInTheirTime) {
  ContentWorld w;
  Shop(w);
  const ManifestDocument first = w.Manifest();
  w.now += 1s;
  const ManifestDocument second = w.Manifest();
  EXPECT_EQ(second.ContentHash, first.ContentHash);
  std::string expected = first.Bytes;
  const std::string was = R"("generated_at":"2026-05-01T10:15:30Z")";
  ASSERT_NE(expected.find(was), std::string::npos) << expected;
  // Only the generated_at text moves, by one second. Every other byte stays the same.
  expected.replace(expected.find(was), was.size(), R"("generated_at":"2026-05-01T10:15:31Z")");
  EXPECT_EQ(second.Bytes, expected);
}

TEST(ManifestJSON, StoreFailuresGiveNoDocument) {
  {
    ContentWorld w;
    Shop(w);
    std::stop_source stopped;
    // Stopped before the call, so the store reads fail as cancelled.
    stopped.request_stop();
    auto doc = w.service->ManifestJSON(stopped.get_token());
    ASSERT_FALSE(doc.ok());
    EXPECT_TRUE(doc.error().IsCancelled()) << doc.error().message();
  }
  {
    ContentWorld w;
    Shop(w);
    ASSERT_TRUE(w.store->Close().ok());
    auto doc = w.service->ManifestJSON({});
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message(), "sql: database is closed");
  }
}

}  // namespace
}  // namespace corvelle::content
