/*
 * Checks Resolve, which picks what plays at an instant: the schedules active on the manifest
 * zone's wall clock, the fallback list when none is active, or nothing. The timing cases must give
 * the same answers whatever the process zone is; a global environment moves that zone far from
 * UTC, and ScopedProcessZone switches it for each pass. Further tests cover how schedules of equal
 * priority are merged, how a schedule with no items is passed over, how fallback items are tagged,
 * and the zone used when a zone name does not load.
 */
#include "manifest/evaluate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "manifest/parse.h"
#include "process_zone.h"

namespace corvelle::manifest {
namespace {

using namespace std::chrono_literals;

using testing::ScopedProcessZone;

// The whole program runs with the process at UTC+14 (see process_zone.h).
::testing::Environment* const kFarAway =
    ::testing::AddGlobalTestEnvironment(new testing::FarAwayProcessZone);

// An instant from RFC 3339 text with a numeric offset.
SystemTime At(const std::string& text) {
  // The format accepts fractional seconds of any length and a numeric offset with a colon. The
  // offset in the text places the instant, so the UTC zone passed in does not shift it.
  cctz::time_point<std::chrono::nanoseconds> tp;
  EXPECT_TRUE(
      cctz::parse("%Y-%m-%dT%H:%M:%E*S%Ez", text, cctz::utc_time_zone(), &tp))
      << text;
  // Rebuilds the instant from its nanosecond count since the epoch.
  return SystemTime(tp.time_since_epoch());
}

// Three media objects, a, b and c, with 64-character hashes, so any item naming one of them
// resolves. The text is spliced in as a key after the zone.
const std::string kMedia =
    R"("media":[{"ad_id":"a","type":"image","sha256":")" +
    std::string(64, 'a') + R"("},{"ad_id":"b","type":"video","sha256":")" +
    std::string(64, 'b') + R"("},{"ad_id":"c","type":"image","sha256":")" +
    std::string(64, 'c') + R"("}])";

// On a parse failure, the error and the document are reported and an empty Manifest is returned,
// so the test continues without crashing.
Manifest MustParse(const std::string& doc) {
  auto m = Parse(doc);
  EXPECT_TRUE(m.ok()) << m.error().message() << "\n" << doc;
  return m.ok() ? std::move(*m) : Manifest();
}

// A manifest in the zone with one schedule playing "a", plus the given keys.
Manifest OneSchedule(const std::string& zone, const std::string& keys) {
  // The keys go inside the schedule object after its items; with no keys, the object ends there.
  return MustParse(
      R"({"timezone":")" + zone + R"(",)" + kMedia +
      R"(,"schedules":[{"schedule_id":"s","items":[{"ad_id":"a","duration_ms":1000}])" +
      (keys.empty() ? "" : "," + keys) + "}]}");
}

// Fallback and idle both count as not active. OneSchedule's manifests have no fallback, so for
// them "not active" means idle.
bool Active(const Manifest& m, SystemTime at) {
  return Resolve(m, at).Source == "schedule";
}

// One table row: the manifest's zone, the keys of its single schedule, the instant to resolve, and
// whether the schedule should be active then.
struct Moment {
  const char* name;
  const char* zone;
  const char* schedule;  // keys of the one schedule
  const char* at;        // RFC 3339 with a numeric offset
  bool active;
};

// 2026-05-01 is a Friday.
const Moment kMoments[] = {
    // A window within the day: the start inclusive, the end exclusive.
    {"at the start", "Asia/Karachi",
     R"("start_time":"08:00","end_time":"17:00")", "2026-05-04T08:00:00+05:00",
     true},
    {"just before the end", "Asia/Karachi",
     R"("start_time":"08:00","end_time":"17:00")",
     "2026-05-04T16:59:59.999+05:00", true},
    {"at the end", "Asia/Karachi", R"("start_time":"08:00","end_time":"17:00")",
     "2026-05-04T17:00:00+05:00", false},
    {"just before the start", "Asia/Karachi",
     R"("start_time":"08:00","end_time":"17:00")",
     "2026-05-04T07:59:59.999+05:00", false},
    {"the local clock, not UTC's", "Asia/Karachi",
     R"("start_time":"08:00","end_time":"17:00")", "2026-05-04T16:30:00+00:00",
     false},

    // A window across midnight, Fridays only.
    {"Friday evening", "Europe/Berlin",
     R"("start_time":"22:00","end_time":"02:00","days_of_week":[5])",
     "2026-05-01T23:00:00+02:00", true},
    {"Friday at the start", "Europe/Berlin",
     R"("start_time":"22:00","end_time":"02:00","days_of_week":[5])",
     "2026-05-01T22:00:00+02:00", true},
    {"Saturday early counts for Friday", "Europe/Berlin",
     R"("start_time":"22:00","end_time":"02:00","days_of_week":[5])",
     "2026-05-02T01:30:00+02:00", true},
    {"Saturday at the end", "Europe/Berlin",
     R"("start_time":"22:00","end_time":"02:00","days_of_week":[5])",
     "2026-05-02T02:00:00+02:00", false},
    {"Saturday evening", "Europe/Berlin",
     R"("start_time":"22:00","end_time":"02:00","days_of_week":[5])",
     "2026-05-02T23:00:00+02:00", false},
    {"Friday early counts for Thursday", "Europe/Berlin",
     R"("start_time":"22:00","end_time":"02:00","days_of_week":[5])",
     "2026-05-01T01:30:00+02:00", false},
    {"Friday early with Thursday listed", "Europe/Berlin",
     R"("start_time":"22:00","end_time":"02:00","days_of_week":[4,5])",
     "2026-05-01T01:30:00+02:00", true},
    {"Friday noon", "Europe/Berlin",
     R"("start_time":"22:00","end_time":"02:00","days_of_week":[5])",
     "2026-05-01T12:00:00+02:00", false},
    {"Saturday noon", "Europe/Berlin",
     R"("start_time":"22:00","end_time":"02:00","days_of_week":[5,6])",
     "2026-05-02T12:00:00+02:00", false},
    {"ending on a Friday, the Saturday early part", "Europe/Berlin",
     R"("start_time":"22:00","end_time":"02:00","days_of_week":[5],"end_date":"2026-05-01")",
     "2026-05-02T01:00:00+02:00", true},
    {"ending on a Friday, the next Friday", "Europe/Berlin",
     R"("start_time":"22:00","end_time":"02:00","days_of_week":[5],"end_date":"2026-05-01")",
     "2026-05-08T23:00:00+02:00", false},
    {"starting on a Saturday, that Saturday's early part", "Europe/Berlin",
     R"("start_time":"22:00","end_time":"02:00","days_of_week":[5,6],"start_date":"2026-05-02")",
     "2026-05-02T01:00:00+02:00", false},

    // Equal start and end: all day on the listed days.
    {"all day, at midnight", "UTC",
     R"("start_time":"09:00","end_time":"09:00","days_of_week":[1])",
     "2026-05-04T00:00:00+00:00", true},
    {"all day, at the window's time", "UTC",
     R"("start_time":"09:00","end_time":"09:00","days_of_week":[1])",
     "2026-05-04T09:00:00+00:00", true},
    {"all day, at the last moment", "UTC",
     R"("start_time":"09:00","end_time":"09:00","days_of_week":[1])",
     "2026-05-04T23:59:59.999+00:00", true},
    {"all day, the next day", "UTC",
     R"("start_time":"09:00","end_time":"09:00","days_of_week":[1])",
     "2026-05-05T00:00:00+00:00", false},

    // One calendar date, from local midnight to local midnight.
    {"one date, local midnight", "Asia/Karachi",
     R"("start_date":"2026-05-01","end_date":"2026-05-01")",
     "2026-05-01T00:00:00+05:00", true},
    {"one date, still the day before in UTC", "Asia/Karachi",
     R"("start_date":"2026-05-01","end_date":"2026-05-01")",
     "2026-04-30T19:00:00+00:00", true},
    {"one date, the last moment", "Asia/Karachi",
     R"("start_date":"2026-05-01","end_date":"2026-05-01")",
     "2026-05-01T23:59:59.999+05:00", true},
    {"one date, the next local midnight", "Asia/Karachi",
     R"("start_date":"2026-05-01","end_date":"2026-05-01")",
     "2026-05-02T00:00:00+05:00", false},
    {"one date, the moment before", "Asia/Karachi",
     R"("start_date":"2026-05-01","end_date":"2026-05-01")",
     "2026-04-30T23:59:59.999+05:00", false},
    {"a start after the end, on the start", "UTC",
     R"("start_date":"2026-05-02","end_date":"2026-05-01")",
     "2026-05-02T12:00:00+00:00", false},
    {"a start after the end, on the end", "UTC",
     R"("start_date":"2026-05-02","end_date":"2026-05-01")",
     "2026-05-01T12:00:00+00:00", false},

    // The local calendar day decides, not the UTC one.
    {"ending 1 May, 23:30 in New York", "America/New_York",
     R"("end_date":"2026-05-01")", "2026-05-01T23:30:00-04:00", true},
    {"ending 1 May, 2 May in New York", "America/New_York",
     R"("end_date":"2026-05-01")", "2026-05-02T00:30:00-04:00", false},
    {"starting 2 May, 23:30 on 1 May in New York", "America/New_York",
     R"("start_date":"2026-05-02")", "2026-05-01T23:30:00-04:00", false},

    // The autumn day in Berlin repeats 02:00 to 03:00: active in both passes.
    {"before the repeated hour", "Europe/Berlin",
     R"("start_time":"02:00","end_time":"03:00")", "2026-10-24T23:59:59+00:00",
     false},
    {"first pass, start", "Europe/Berlin",
     R"("start_time":"02:00","end_time":"03:00")", "2026-10-25T00:00:00+00:00",
     true},
    {"first pass, end", "Europe/Berlin",
     R"("start_time":"02:00","end_time":"03:00")",
     "2026-10-25T00:59:59.999+00:00", true},
    {"second pass, start", "Europe/Berlin",
     R"("start_time":"02:00","end_time":"03:00")", "2026-10-25T01:00:00+00:00",
     true},
    {"second pass, end", "Europe/Berlin",
     R"("start_time":"02:00","end_time":"03:00")",
     "2026-10-25T01:59:59.999+00:00", true},
    {"after the repeated hour", "Europe/Berlin",
     R"("start_time":"02:00","end_time":"03:00")", "2026-10-25T02:00:00+00:00",
     false},

    // A zone name that does not load: evaluated in UTC.
    {"unknown zone, inside the UTC window", "Mars/Base",
     R"("start_time":"09:00","end_time":"17:00")", "2026-05-01T09:30:00+00:00",
     true},
    {"unknown zone, before the UTC window", "Mars/Base",
     R"("start_time":"09:00","end_time":"17:00")", "2026-05-01T08:30:00+00:00",
     false},
    {"unknown zone, by its local reading", "Mars/Base",
     R"("start_time":"09:00","end_time":"17:00")", "2026-05-01T16:30:00-05:00",
     false},
};

// The scoped zone lasts one pass of the outer loop, so every moment is checked under each of three
// process zones. Each must give the same answer, because the manifest's own zone decides the wall
// clock.
TEST(Resolve, ActiveAtChosenMomentsWhateverTheProcessZone) {
  // The same answers in the process zones furthest apart.
  for (const char* process_zone :
       {"Pacific/Kiritimati", "Pacific/Pago_Pago", "UTC"}) {
    ScopedProcessZone scoped(process_zone);
    for (const Moment& c : kMoments) {
      SCOPED_TRACE(std::string(process_zone) + ": " + c.name);
      const Manifest m = OneSchedule(c.zone, c.schedule);
      // The instant is printed on failure, next to the trace that names the process zone and the
      // case.
      EXPECT_EQ(Active(m, At(c.at)), c.active) << c.at;
    }
  }
}

// The window covers the local hour skipped by the spring jump, so no instant on that day falls
// inside it. A control check on the day before, at 01:30 UTC, reads 02:30 on Berlin's winter clock
// of UTC+1, which is inside the window.
TEST(Resolve, SkippedHourInBerlinNeverOpensTheWindow) {
  // On 29 March 2026 the Berlin clock jumps from 02:00 to 03:00 at 01:00 UTC.
  const Manifest m = OneSchedule("Europe/Berlin",
                                 R"("start_time":"02:00","end_time":"03:00")");
  // Steps every 30 s from 22:00 UTC the evening before to 04:00 UTC, which is 720 instants over
  // six hours spanning the jump.
  for (SystemTime t = At("2026-03-28T22:00:00+00:00");
       t < At("2026-03-29T04:00:00+00:00"); t += 30s) {
    EXPECT_FALSE(Active(m, t)) << FormatRFC3339(t);
  }
  // The same window opens on the day before.
  EXPECT_TRUE(Active(m, At("2026-03-28T01:30:00+00:00")));
}

// Of the active schedules, only the highest priority, 5, contributes. "later" has priority 9, but
// its end date has passed; "low", at 3, is outranked. The three priority-5 schedules are merged
// sorted by id, and within each schedule the items keep document order.
TEST(Resolve, HighestPriorityCombinedInIdOrder) {
  const Manifest m =
      MustParse(R"({"timezone":"UTC",)" + kMedia + R"(,"schedules":[
        {"schedule_id":"low","priority":3,"items":[{"ad_id":"c","duration_ms":9}]},
        {"schedule_id":"b-five","playlist_id":"pb","priority":5,
         "items":[{"ad_id":"a","duration_ms":1,"weight":2},{"ad_id":"b","duration_ms":2}]},
        {"schedule_id":"later","priority":9,"end_date":"2026-04-30",
         "items":[{"ad_id":"c","duration_ms":9}]},
        {"schedule_id":"a-five","priority":5,"items":[{"ad_id":"c","duration_ms":3}]},
        {"schedule_id":"B-five","playlist_id":"pB","priority":5,
         "items":[{"ad_id":"a","duration_ms":4}]}]})");
  const SystemTime at = At("2026-05-01T12:00:00+00:00");
  const Resolution r = Resolve(m, at);
  EXPECT_EQ(r.Source, "schedule");
  // Byte order: upper case before lower case.
  EXPECT_EQ(r.ScheduleIDs,
            (std::vector<std::string>{"B-five", "a-five", "b-five"}));
  // The expected item fields. Each resolved item carries its schedule's id, and its playlist id or
  // nullopt when the schedule has none. An item without a weight gets 1.
  struct Want {
    const char* ad;
    std::int64_t duration, weight;
    const char* schedule;
    std::optional<std::string> playlist;
  } const want[] = {{"a", 4, 1, "B-five", "pB"},
                    {"c", 3, 1, "a-five", std::nullopt},
                    {"a", 1, 2, "b-five", "pb"},
                    {"b", 2, 1, "b-five", "pb"}};
  // ASSERT here, so the loop below cannot index past the resolved items.
  ASSERT_EQ(r.Items.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.Items[i].AdID, want[i].ad);
    EXPECT_EQ(r.Items[i].DurationMs, want[i].duration);
    EXPECT_EQ(r.Items[i].Weight, want[i].weight);
    EXPECT_EQ(r.Items[i].ScheduleID, want[i].schedule);
    EXPECT_EQ(r.Items[i].PlaylistID, want[i].playlist);
  }
  // The resolved instant and the loaded zone are echoed back in the result.
  EXPECT_EQ(r.At, at);
  EXPECT_EQ(r.Zone, cctz::utc_time_zone());
}

// The priority-9 schedule has no items and is passed over, so the priority-1 schedule alone
// supplies the result.
TEST(Resolve, EmptyScheduleDoesNotHideALowerOne) {
  const Manifest m =
      MustParse(R"({"timezone":"UTC",)" + kMedia + R"(,"schedules":[
        {"schedule_id":"empty","priority":9,"items":[]},
        {"schedule_id":"one","priority":1,"items":[{"ad_id":"b","duration_ms":5}]}]})");
  const Resolution r = Resolve(m, At("2026-05-01T12:00:00+00:00"));
  EXPECT_EQ(r.Source, "schedule");
  EXPECT_EQ(r.ScheduleIDs, std::vector<std::string>{"one"});
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].AdID, "b");
}

// The only schedule ended the day before the resolved instant, so the fallback list plays.
TEST(Resolve, FallbackWhenNoScheduleIsActive) {
  const std::string schedules =
      R"(,"schedules":[{"schedule_id":"over","end_date":"2026-04-30",
          "items":[{"ad_id":"a","duration_ms":1}]}],
         "fallback":[{"ad_id":"b","duration_ms":7000,"weight":5},{"ad_id":"c","duration_ms":8000}])";
  const SystemTime at = At("2026-05-01T12:00:00+00:00");
  {
    const Manifest m =
        MustParse(R"({"timezone":"Asia/Karachi","fallback_playlist_id":"fp",)" +
                  kMedia + schedules + "}");
    const Resolution r = Resolve(m, at);
    EXPECT_EQ(r.Source, "fallback");
    EXPECT_TRUE(r.ScheduleIDs.empty());
    ASSERT_EQ(r.Items.size(), 2u);
    EXPECT_EQ(r.Items[0].AdID, "b");
    EXPECT_EQ(r.Items[0].DurationMs, 7000);
    EXPECT_EQ(r.Items[1].AdID, "c");
    EXPECT_EQ(r.Items[1].DurationMs, 8000);
    // Fallback items keep their duration, but their weight comes out as 1 even where the document
    // gives 5. They carry no schedule id, and each takes fallback_playlist_id as its playlist id.
    for (const ScheduleItem& item : r.Items) {
      EXPECT_EQ(item.Weight, 1);
      EXPECT_FALSE(item.ScheduleID.has_value());
      EXPECT_EQ(item.PlaylistID, "fp");
    }
    EXPECT_EQ(r.At, at);
    // The zone is loaded from the manifest even when the fallback list plays.
    EXPECT_EQ(r.Zone.name(), "Asia/Karachi");
  }
  {
    // Without fallback_playlist_id, the fallback items have no playlist id.
    const Manifest m =
        MustParse(R"({"timezone":"UTC",)" + kMedia + schedules + "}");
    const Resolution r = Resolve(m, at);
    ASSERT_EQ(r.Items.size(), 2u);
    EXPECT_FALSE(r.Items[0].PlaylistID.has_value());
  }
}

// The zone name does not load, the schedule is limited to days 6 and 7, and the instant falls on a
// Friday. With no fallback either, the result is idle, with empty lists and the UTC zone.
TEST(Resolve, IdleWithNothingToPlay) {
  const Manifest m =
      MustParse(R"({"timezone":"Mars/Base",)" + kMedia + R"(,"schedules":[
        {"schedule_id":"weekend","days_of_week":[6,7],"items":[{"ad_id":"a","duration_ms":1}]}]})");
  const SystemTime at = At("2026-05-01T12:00:00+00:00");
  const Resolution r = Resolve(m, at);
  EXPECT_EQ(r.Source, "idle");
  EXPECT_TRUE(r.ScheduleIDs.empty());
  EXPECT_TRUE(r.Items.empty());
  EXPECT_EQ(r.At, at);
  EXPECT_EQ(r.Zone, cctz::utc_time_zone());
}

}  // namespace
}  // namespace corvelle::manifest
