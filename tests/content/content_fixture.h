// A content service over a real database in a temporary folder, with a
// clock the test sets, and one-line helpers that store ads, playlists and
// schedules the way the content endpoints do.
#ifndef CORVELLE_TESTS_CONTENT_CONTENT_FIXTURE_H_
#define CORVELLE_TESTS_CONTENT_CONTENT_FIXTURE_H_

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctz/time_zone.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/content.h"
#include "store/store.h"
#include "testing.h"

namespace corvelle::content {

// One content service and its store; the clock reads `now`.
struct ContentWorld {
  ContentWorld() {
    auto opened = store::Store::Open({}, dir.Join("agent.db"));
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (!opened.ok()) return;
    store = std::move(*opened);
    auto made = Service::New(*store, dir.Join("media"), [this] { return now; });
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (made.ok()) service = std::move(*made);
  }

  // An ad row (no file is needed to build manifests).
  void Ad(const std::string& id, const std::string& type = "image",
          std::optional<std::int64_t> duration_ms = std::nullopt) {
    store::Ad ad;
    ad.ID = id;
    ad.Name = "ad " + id;
    ad.Type = type;
    ad.MimeType = type == "video" ? "video/mp4" : "image/png";
    ad.SizeBytes = 1000 + static_cast<std::int64_t>(id.size());
    ad.SHA256 = std::string(64, id.empty() ? '0' : id.back());
    ad.DurationMs = duration_ms;
    Status s = store->CreateAd({}, ad);
    EXPECT_TRUE(s.ok()) << s.error().message();
  }

  struct Item {
    std::string ad;
    std::int64_t duration_ms;
    std::int64_t weight = 1;
  };

  // Creates the playlist when it is new, then replaces its items.
  void Playlist(const std::string& id, const std::vector<Item>& items) {
    if (!*store->PlaylistExists({}, id)) {
      Status s = store->CreatePlaylist({}, id, "playlist " + id);
      EXPECT_TRUE(s.ok()) << s.error().message();
    }
    std::vector<store::PlaylistItem> rows;
    for (std::size_t i = 0; i < items.size(); ++i) {
      store::PlaylistItem row;
      row.ID = id + "-item-" + std::to_string(i);
      row.AdID = items[i].ad;
      row.DurationMs = items[i].duration_ms;
      row.Weight = items[i].weight;
      rows.push_back(row);
    }
    Status s = store->ReplacePlaylistItems({}, id, rows);
    EXPECT_TRUE(s.ok()) << s.error().message();
  }

  // A schedule row as the schedule editor stores it; every field may be left
  // out of a designated initializer.
  struct ScheduleRow {
    std::string ID = {};
    std::string Name = {};  // "schedule " + ID when empty
    std::string PlaylistID = {};
    std::int64_t Priority = 0;
    std::string StartDate = {};
    std::string EndDate = {};
    std::string DaysOfWeek = {};
    std::string StartTime = {};
    std::string EndTime = {};
    bool IsActive = true;
  };

  // Stores the schedule; one with the same id is replaced (deleted and made
  // again, as the console does).
  void Schedule(const ScheduleRow& row) {
    store::Schedule schedule;
    schedule.ID = row.ID;
    schedule.Name = row.Name.empty() ? "schedule " + row.ID : row.Name;
    schedule.PlaylistID = row.PlaylistID;
    schedule.Priority = row.Priority;
    schedule.StartDate = row.StartDate;
    schedule.EndDate = row.EndDate;
    schedule.DaysOfWeek = row.DaysOfWeek;
    schedule.StartTime = row.StartTime;
    schedule.EndTime = row.EndTime;
    schedule.IsActive = row.IsActive;
    Status s = store->DeleteSchedule({}, schedule.ID);
    EXPECT_TRUE(s.ok()) << s.error().message();
    s = store->CreateSchedule({}, schedule);
    EXPECT_TRUE(s.ok()) << s.error().message();
  }

  void Zone(const std::string& name) {
    Status s = store->Set({}, "host.timezone", name);
    EXPECT_TRUE(s.ok()) << s.error().message();
  }

  ManifestDocument Manifest() {
    auto doc = service->ManifestJSON({});
    EXPECT_TRUE(doc.ok()) << doc.error().message();
    return doc.ok() ? *doc : ManifestDocument{};
  }

  // The served document, decoded.
  boost::json::object ManifestObject() {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(Manifest().Bytes, ec);
    EXPECT_FALSE(ec) << ec.message();
    return v.is_object() ? v.get_object() : boost::json::object();
  }

  testing::TempDir dir;
  SystemTime now{};
  std::unique_ptr<store::Store> store;
  std::unique_ptr<Service> service;
};

// An instant from RFC 3339 text with a fraction and a numeric offset or Z.
inline SystemTime At(const std::string& text) {
  cctz::time_point<std::chrono::nanoseconds> tp;
  EXPECT_TRUE(cctz::parse("%Y-%m-%dT%H:%M:%E*S%Ez", text, cctz::utc_time_zone(), &tp)) << text;
  return SystemTime(tp.time_since_epoch());
}

}  // namespace corvelle::content

#endif  // CORVELLE_TESTS_CONTENT_CONTENT_FIXTURE_H_
