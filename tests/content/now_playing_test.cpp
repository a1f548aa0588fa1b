// What plays now, from a real database at instants the tests choose, with the
// process in a zone far from the host zones used here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "content_fixture.h"
#include "manifest/model.h"

namespace corvelle::content {
namespace {

using namespace std::chrono_literals;

// Sets the process's zone for the current scope, and restores it after.
class ScopedProcessZone {
 public:
  explicit ScopedProcessZone(const char* tz) {
    // Records whether TZ was set and to what, so the destructor can restore either state.
    if (const char* old = ::getenv("TZ")) saved_ = old;
    Set(tz);
  }
  // A TZ that was absent is unset again rather than set to empty.
  ~ScopedProcessZone() { Set(saved_ ? saved_->c_str() : nullptr); }

  static void Set(const char* tz) {
    if (tz) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The whole program runs with the process at UTC+14, so that any use of the
// process zone instead of the host zone shows.
class FarAwayProcessZone : public ::testing::Environment {
 public:
  void SetUp() override { ScopedProcessZone::Set("Pacific/Kiritimati"); }
};
::testing::Environment* const kFarAway =
    ::testing::AddGlobalTestEnvironment(new FarAwayProcessZone);

NowPlaying MustPlay(ContentWorld& w) {
  auto answer = w.service->NowPlaying({});
  EXPECT_TRUE(answer.ok()) << answer.error().message();
  return answer.ok() ? *answer : NowPlaying{};
}

// EncodeJSON gives the exact bytes that the tests compare.
std::string Encoded(const NowPlaying& answer) { return EncodeJSON(answer); }

// The ad ids of the play order, joined by spaces.
std::string Order(const NowPlaying& answer) {
  std::string out;
  for (const NowItem& item : answer.Items) {
    // The separator goes only between ids, so an empty answer gives "".
    if (!out.empty()) out += ' ';
    out += item.AdID;
  }
  return out;
}

TEST(NowPlaying, NothingActive) {
  struct Case {
    const char* name;
    const char* now;
    const char* generated_at;
  } const cases[] = {
      {"a fraction", "2026-05-01T10:15:30.25+00:00", "2026-05-01T10:15:30.25Z"},
      {"all nine digits", "2026-05-01T12:15:30.123456789+02:00",
       "2026-05-01T10:15:30.123456789Z"},
      {"whole seconds", "2026-05-01T10:15:30+00:00", "2026-05-01T10:15:30Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentWorld w;
    w.now = At(c.now);
    // generated_at is in UTC and keeps the instant's fraction, up to nine digits; 12:15:30 at
    // +02:00 becomes 10:15:30Z. Whole seconds get no fraction. poll_after_seconds is 30.
    const std::string expected = std::string(R"({"items":[],"poll_after_seconds":30,)") +
                                 R"("generated_at":")" + c.generated_at + R"("})";
    EXPECT_EQ(Encoded(MustPlay(w)), expected) << "an empty database";

    // Schedules that exist but do not play now.
    w.Ad("a");
    w.Playlist("p", {{"a", 1000}});
    w.Schedule({.ID = "off", .PlaylistID = "p", .IsActive = false});
    // One schedule is inactive and one starts next year. Neither plays, so the answer is
    // unchanged.
    w.Schedule({.ID = "later", .PlaylistID = "p", .StartDate = "2027-01-01"});
    EXPECT_EQ(Encoded(MustPlay(w)), expected) << "nothing active";
  }
}

TEST(NowPlaying, ItemsByWeightWithTheirOwnDurations) {
  ContentWorld w;
  w.now = At("2026-05-01T10:15:30.5+00:00");
  w.Ad("ad-p");
  w.Ad("ad-q", "video", 30000);  // the video runs 30 s; the item shows it 8 s
  w.Playlist("pl", {{"ad-p", 5000, 3}, {"ad-q", 8000, 1}});
  w.Schedule({.ID = "s", .PlaylistID = "pl"});
  const std::string p = R"({"ad_id":"ad-p","url":"/api/screen/media/ad-p","type":"image",)"
                        R"("duration_ms":5000})";
  const std::string q = R"({"ad_id":"ad-q","url":"/api/screen/media/ad-q","type":"video",)"
                        R"("duration_ms":8000})";
  // Weights 3 and 1 give four entries in the order p p q p. Each entry keeps its item's duration,
  // 8000 for the video rather than its 30000.
  const std::string expected = R"({"items":[)" + p + "," + p + "," + q + "," + p +
                               R"(],"poll_after_seconds":30,)"
                               R"("generated_at":"2026-05-01T10:15:30.5Z"})";
  EXPECT_EQ(Encoded(MustPlay(w)), expected);

  // The entries' texts live as long as any copy of the answer.
  NowPlaying kept;
  {
    const NowPlaying answer = MustPlay(w);
    // The copy outlives the answer it came from and a later change to the playlist.
    kept = answer;
  }
  // A single item of weight 2 appears twice.
  w.Playlist("pl", {{"ad-q", 1000, 2}});
  EXPECT_EQ(Order(MustPlay(w)), "ad-q ad-q");
  EXPECT_EQ(Encoded(kept), expected);
}

TEST(NowPlaying, EqualTopPrioritiesCombinedInScheduleIdOrder) {
  ContentWorld w;
  w.now = At("2026-05-01T12:00:00+00:00");
  w.Ad("x");
  w.Ad("y");
  w.Ad("z");
  w.Playlist("px", {{"x", 1000, 1}});
  w.Playlist("py", {{"y", 2000, 2}});
  w.Playlist("pz", {{"z", 3000, 5}});
  // Listed by name (Alpha first), combined by id (a-sched first).
  w.Schedule({.ID = "b-sched", .Name = "Alpha", .PlaylistID = "px", .Priority = 5});
  w.Schedule({.ID = "a-sched", .Name = "Zeta", .PlaylistID = "py", .Priority = 5});
  w.Schedule({.ID = "c-low", .PlaylistID = "pz", .Priority = 3});
  const NowPlaying answer = MustPlay(w);
  // At priority 5 both schedules combine, and c-low at 3 is left out. py's weight 2 and px's
  // weight 1 give y x y, each with its own duration.
  EXPECT_EQ(Order(answer), "y x y");
  ASSERT_EQ(answer.Items.size(), 3u);
  EXPECT_EQ(answer.Items[0].DurationMs, 2000);
  EXPECT_EQ(answer.Items[1].DurationMs, 1000);
}

TEST(NowPlaying, WindowInTheHostZoneWhateverTheProcessZone) {
  struct Case {
    const char* at;
    bool plays;
  } const cases[] = {
      {"2026-05-04T08:59:59.999+05:00", false},
      {"2026-05-04T09:00:00+05:00", true},
      {"2026-05-04T16:59:59.999+05:00", true},
      {"2026-05-04T17:00:00+05:00", false},
      // 09:30 in Karachi, before nine in UTC; and the other way round.
      {"2026-05-04T04:30:00+00:00", true},
      {"2026-05-04T12:30:00+00:00", false},
      {"2026-05-04T03:30:00+00:00", false},
  };
  ContentWorld w;
  // The cases are given at +05:00 to match this host zone.
  w.Zone("Asia/Karachi");
  w.Ad("a");
  w.Playlist("p", {{"a", 1000}});
  // The window includes 09:00 and excludes 17:00, as the first four cases show to the millisecond.
  w.Schedule({.ID = "s", .PlaylistID = "p", .StartTime = "09:00", .EndTime = "17:00"});
  // A zone far east, one far west and UTC must all give the same answers.
  for (const char* process_zone : {"Pacific/Kiritimati", "Pacific/Pago_Pago", "UTC"}) {
    ScopedProcessZone scoped(process_zone);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(process_zone) + ": " + c.at);
      w.now = At(c.at);
      EXPECT_EQ(MustPlay(w).Items.size(), c.plays ? 1u : 0u);
    }
  }
}

TEST(NowPlaying, MalformedStoredTextFailsUntilTheScheduleStopsPlaying) {
  struct Case {
    ContentWorld::ScheduleRow schedule;
    const char* message;
  } const cases[] = {
      {{.StartDate = "2026-02-30"}, "generated manifest invalid: start_date is invalid"},
      {{.EndDate = "2026-5-31"}, "generated manifest invalid: end_date is invalid"},
      {{.StartTime = "24:00", .EndTime = "02:00"},
       R"(generated manifest invalid: invalid time "24:00")"},
      {{.StartTime = "08:00"},
       "generated manifest invalid: start_time and end_time must be set together"},
      {{.DaysOfWeek = "1,9"}, "generated manifest invalid: days_of_week must contain ISO weekdays 1-7"},
  };
  // Each bad schedule is active next to a good one. NowPlaying fails with a manifest error, while
  // ManifestJSON still succeeds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ContentWorld w;
    w.now = At("2026-05-01T12:00:00+00:00");
    w.Ad("a");
    w.Playlist("p", {{"a", 1000}});
    w.Schedule({.ID = "good", .PlaylistID = "p"});
    ContentWorld::ScheduleRow bad = c.schedule;
    bad.ID = "bad";
    bad.PlaylistID = "p";
    w.Schedule(bad);

    auto answer = w.service->NowPlaying({});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), c.message);
    EXPECT_TRUE(answer.error().Is(manifest::ManifestError));
    // The document itself is served as stored.
    EXPECT_TRUE(w.service->ManifestJSON({}).ok());

    // Once inactive, the bad schedule is left out and the good one plays a.
    bad.IsActive = false;
    w.Schedule(bad);
    EXPECT_EQ(Order(MustPlay(w)), "a");
  }
}

TEST(NowPlaying, TheNextAnswerSeesAChange) {
  ContentWorld w;
  w.now = At("2026-05-01T12:00:00+00:00");
  w.Ad("a");
  w.Ad("b");
  w.Playlist("p", {{"a", 1000}});
  w.Schedule({.ID = "s", .PlaylistID = "p"});
  EXPECT_EQ(Order(MustPlay(w)), "a");
  // Weights 2 and 1 give b a b. Each answer reads the store afresh.
  w.Playlist("p", {{"b", 1000, 2}, {"a", 1000}});
  EXPECT_EQ(Order(MustPlay(w)), "b a b");
  // Recreated inactive, s is the only schedule, so nothing plays.
  w.Schedule({.ID = "s", .PlaylistID = "p", .IsActive = false});
  EXPECT_EQ(Order(MustPlay(w)), "");
}

TEST(NowPlaying, FailuresGiveNoAnswer) {
  {
    SCOPED_TRACE("the store is closed");
    ContentWorld w;
    ASSERT_TRUE(w.store->Close().ok());
    auto answer = w.service->NowPlaying({});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), "sql: database is closed");
  }
  {
    SCOPED_TRACE("the request is cancelled");
    ContentWorld w;
    std::stop_source stopped;
    stopped.request_stop();
    auto answer = w.service->NowPlaying(stopped.get_token());
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().IsCancelled()) << answer.error().message();
  }
  {
    // Eleven schedules of equal priority, each as heavy as the playlist
    // editor allows: a play order longer than WeightedOrder builds.
    SCOPED_TRACE("the play order is too long");
    ContentWorld w;
    w.Ad("a");
    // Ten items of weight 1000 weigh 10000 per playlist. Eleven such schedules sum to 110000, over
    // the 100000 in the message.
    std::vector<ContentWorld::Item> heavy(10, {"a", 1000, 1000});
    w.Playlist("p", heavy);
    for (int i = 0; i < 11; ++i) w.Schedule({.ID = "s" + std::to_string(i), .PlaylistID = "p"});
    auto answer = w.service->NowPlaying({});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(),
              "play order too long: the weights sum to more than 100000");
  }
}

}  // namespace
}  // namespace corvelle::content
