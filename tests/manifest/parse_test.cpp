/*
 * Checks Parse, which decodes a manifest document, validates it and indexes its media by ad id.
 * Accepted documents are compared field by field; they show the defaults for missing or null keys,
 * the normalisations applied, and that a later repeated key replaces an earlier one. Rejected
 * documents must fail with the message of the first failure: decoding and type errors come first,
 * then the zone, creation time, media, schedule, fallback and media-reference checks, in that
 * order. The helpers build small documents, so each case shows only the keys it is about.
 */
#include "manifest/parse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace corvelle::manifest {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// A 64-character lowercase hex value, used as a well-formed hash for media objects.
const std::string kSha(64, 'f');

// A media object with a valid hash.
std::string MediaJSON(std::string_view ad_id, std::string_view type = "image") {
  // The url and size are fixed, so only the id and the type vary between media objects.
  return std::string(R"({"ad_id":")") + std::string(ad_id) + R"(","url":"/m/)" +
         std::string(ad_id) + R"(","sha256":")" + kSha +
         R"(","size_bytes":10,"type":")" + std::string(type) + R"("})";
}

// A document in UTC with media "a" and "b", and the given further keys.
std::string Doc(std::string_view more = "") {
  // Media a is an image and b is a video, so items may name either.
  std::string doc = R"({"timezone":"UTC","media":[)" + MediaJSON("a") + "," +
                    MediaJSON("b", "video") + "]";
  // Extra keys join the top-level object after the media list; an empty string adds nothing.
  if (!more.empty()) doc += "," + std::string(more);
  return doc + "}";
}

// A document with one schedule playing "a", plus the given schedule keys.
std::string WithSchedule(std::string_view keys) {
  // The keys go inside the one schedule, after its items. An empty keys string leaves the schedule
  // with only its id and items.
  return Doc(
      R"("schedules":[{"schedule_id":"s","items":[{"ad_id":"a","duration_ms":1000}])" +
      std::string(keys.empty() ? "" : ",") + std::string(keys) + "}]");
}

// The same with the given items and no other keys.
std::string WithItems(std::string_view items) {
  // Items are inserted as given, so a case can leave out a duration or name unknown media.
  return Doc(R"("schedules":[{"schedule_id":"s","items":[)" +
             std::string(items) + "]}]");
}

// An instant built from UTC calendar fields, used to compare parsed timestamps.
SystemTime UTC(int y, unsigned m, unsigned d, int h, int min, int s) {
  return sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(h) +
         std::chrono::minutes(min) + std::chrono::seconds(s);
}

// A calendar day as sys_days, the type that parsed schedule dates are compared with.
sys_days Day(int y, unsigned m, unsigned d) {
  return sys_days(std::chrono::year(y) / m / d);
}

const ScheduleEntry& OnlySchedule(const Manifest& m) {
  // If the count is wrong the check fails. On an empty list, at(0) then throws std::out_of_range
  // rather than reading past the end, and gtest reports this as a failure.
  EXPECT_EQ(m.Schedules.size(), 1u);
  return m.Schedules.at(0);
}

struct Accepted {
  const char* name;
  std::string doc;
  // Runs on the parsed manifest and checks only the fields the case is about.
  std::function<void(const Manifest&)> check;
};

const std::vector<Accepted>& AcceptedCases() {
  // The table is built once, on the first call, and never freed, so it is not destroyed at exit.
  static const auto* cases = new std::vector<Accepted>{
      {"only the zone", R"({"timezone":"UTC"})",
       [](const Manifest& m) {
         // A document with only the zone yields version 0, the zero instant, empty texts and
         // lists, and no fallback playlist id.
         EXPECT_EQ(m.Version, 0);
         EXPECT_EQ(m.GeneratedAt, SystemTime());
         EXPECT_EQ(m.DeviceID, "");
         EXPECT_EQ(m.Timezone, "UTC");
         EXPECT_TRUE(m.Media.empty());
         EXPECT_TRUE(m.Schedules.empty());
         EXPECT_TRUE(m.Fallback.empty());
         EXPECT_FALSE(m.FallbackPlaylistID.has_value());
       }},
      {"every field",
       R"({"version":1,"generated_at":"2026-05-01T10:15:30Z","device_id":"host",
           "timezone":"Europe/Berlin","extra":{"ignored":[1,2]},
           "media":[{"ad_id":"v","url":"/api/screen/media/v","sha256":")" +
           kSha +
           R"(","size_bytes":9007199254740993,"type":"video","duration_ms":30000},
                    {"ad_id":"i","url":"/api/screen/media/i","sha256":")" +
           kSha +
           R"(","size_bytes":0,"type":"image","duration_ms":null}],
           "schedules":[{"schedule_id":"s1","playlist_id":"p1","priority":-3,
             "start_date":"2026-05-01","end_date":"2026-06-30","days_of_week":[5,6],
             "start_time":"22:00","end_time":"02:00:30","unknown":true,
             "items":[{"ad_id":"v","duration_ms":10000,"weight":3},
                      {"ad_id":"i","duration_ms":5000}]}],
           "fallback":[{"ad_id":"i","duration_ms":7000,"weight":4}],
           "fallback_playlist_id":"fp"})",
       [](const Manifest& m) {
         // Keys the manifest does not know, such as extra at the top and unknown in the schedule,
         // are skipped without error.
         EXPECT_EQ(m.Version, 1);
         EXPECT_EQ(m.GeneratedAt, UTC(2026, 5, 1, 10, 15, 30));
         EXPECT_EQ(m.DeviceID, "host");
         EXPECT_EQ(m.Timezone, "Europe/Berlin");
         ASSERT_EQ(m.Media.size(), 2u);
         const MediaEntry& v = m.Media[0];
         EXPECT_EQ(v.AdID, "v");
         EXPECT_EQ(v.URL, "/api/screen/media/v");
         EXPECT_EQ(v.SHA256, kSha);
         EXPECT_EQ(v.SizeBytes, 9007199254740993);
         EXPECT_EQ(v.Type, MediaType::kVideo);
         EXPECT_EQ(v.DurationMs, 30000);
         EXPECT_EQ(m.Media[1].Type, MediaType::kImage);
         // A null duration leaves the duration absent.
         EXPECT_FALSE(m.Media[1].DurationMs.has_value());

         const ScheduleEntry& s = OnlySchedule(m);
         EXPECT_EQ(s.ScheduleID, "s1");
         EXPECT_EQ(s.PlaylistID, "p1");
         // A negative priority is accepted.
         EXPECT_EQ(s.Priority, -3);
         EXPECT_EQ(s.StartDate, Day(2026, 5, 1));
         EXPECT_EQ(s.EndDate, Day(2026, 6, 30));
         EXPECT_EQ(s.DaysOfWeek, (std::vector<int>{5, 6}));
         // An end before the start, 22:00 to 02:00:30, is accepted, and a clock may carry seconds,
         // here 30.
         EXPECT_EQ(s.StartTime, 22h);
         EXPECT_EQ(s.EndTime, 2h + 30s);
         ASSERT_EQ(s.Items.size(), 2u);
         EXPECT_EQ(s.Items[0].AdID, "v");
         EXPECT_EQ(s.Items[0].DurationMs, 10000);
         EXPECT_EQ(s.Items[0].Weight, 3);
         // Parsed items carry no schedule or playlist id; in the evaluate tests, Resolve fills
         // these in.
         EXPECT_FALSE(s.Items[0].ScheduleID.has_value());
         EXPECT_FALSE(s.Items[0].PlaylistID.has_value());
         // The second item has no weight and gets 1.
         EXPECT_EQ(s.Items[1].Weight, 1);

         ASSERT_EQ(m.Fallback.size(), 1u);
         EXPECT_EQ(m.Fallback[0].AdID, "i");
         EXPECT_EQ(m.Fallback[0].DurationMs, 7000);
         EXPECT_EQ(m.FallbackPlaylistID, "fp");
       }},
      {"nulls and empty lists mean absent",
       R"({"version":null,"generated_at":null,"device_id":null,"timezone":"UTC",
           "media":null,"schedules":[{"schedule_id":null,"playlist_id":null,"priority":null,
           "start_date":null,"end_date":"","days_of_week":null,"start_time":null,
           "end_time":"","items":[]}],"fallback":[],"fallback_playlist_id":null})",
       [](const Manifest& m) {
         // A null reads as if the key were missing, and so does an empty end_date or end_time. A
         // null days_of_week means all seven days, and an empty items list stays empty.
         EXPECT_EQ(m.Version, 0);
         EXPECT_EQ(m.GeneratedAt, SystemTime());
         EXPECT_FALSE(m.FallbackPlaylistID.has_value());
         const ScheduleEntry& s = OnlySchedule(m);
         EXPECT_EQ(s.ScheduleID, "");
         EXPECT_FALSE(s.PlaylistID.has_value());
         EXPECT_FALSE(s.StartDate.has_value());
         EXPECT_FALSE(s.EndDate.has_value());
         EXPECT_FALSE(s.StartTime.has_value());
         EXPECT_FALSE(s.EndTime.has_value());
         EXPECT_EQ(s.DaysOfWeek, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
         EXPECT_TRUE(s.Items.empty());
       }},
      {"an empty playlist id is kept",
       Doc(R"("fallback_playlist_id":"","schedules":[{"playlist_id":""}])"),
       [](const Manifest& m) {
         // Unlike dates and clocks, an empty playlist id is kept as an empty text, which is
         // distinct from having no playlist id.
         EXPECT_EQ(m.FallbackPlaylistID, "");
         EXPECT_EQ(OnlySchedule(m).PlaylistID, "");
       }},
      {"a timestamp with a fraction of the second",
       R"({"timezone":"UTC","generated_at":"2026-05-01T10:15:30.123456789Z"})",
       [](const Manifest& m) {
         // All nine fraction digits are kept as nanoseconds.
         EXPECT_EQ(m.GeneratedAt, UTC(2026, 5, 1, 10, 15, 30) + 123456789ns);
       }},
      {"a fraction past nanoseconds is cut",
       R"({"timezone":"UTC","generated_at":"2026-05-01T10:15:30.1234567891-00:30"})",
       [](const Manifest& m) {
         // The tenth fraction digit is dropped, and the -00:30 offset turns 10:15:30 local time
         // into 10:45:30 UTC.
         EXPECT_EQ(m.GeneratedAt, UTC(2026, 5, 1, 10, 45, 30) + 123456789ns);
       }},
      {"a timestamp with a zone offset",
       R"({"timezone":"UTC","generated_at":"2026-05-01T12:15:30+02:00"})",
       [](const Manifest& m) {
         // 12:15:30 at +02:00 is 10:15:30 UTC.
         EXPECT_EQ(m.GeneratedAt, UTC(2026, 5, 1, 10, 15, 30));
       }},
      {"a timestamp without a zone is UTC",
       R"({"timezone":"UTC","generated_at":"2026-05-01T10:15:30"})",
       [](const Manifest& m) {
         // With no offset, the text is read as UTC.
         EXPECT_EQ(m.GeneratedAt, UTC(2026, 5, 1, 10, 15, 30));
       }},
      {"a timestamp without a zone may have a fraction",
       R"({"timezone":"UTC","generated_at":"2026-05-01T10:15:30.5"})",
       [](const Manifest& m) {
         EXPECT_EQ(m.GeneratedAt, UTC(2026, 5, 1, 10, 15, 30) + 500ms);
       }},
      {"an empty timestamp is the zero instant",
       R"({"timezone":"UTC","generated_at":""})",
       [](const Manifest& m) { EXPECT_EQ(m.GeneratedAt, SystemTime()); }},
      {"weekdays are made distinct and sorted",
       WithSchedule(R"("days_of_week":[7,1,1,3])"),
       [](const Manifest& m) {
         // [7,1,1,3] becomes 1, 3, 7: duplicates are removed and the days sorted.
         EXPECT_EQ(OnlySchedule(m).DaysOfWeek, (std::vector<int>{1, 3, 7}));
       }},
      {"no weekdays means every day", WithSchedule(R"("days_of_week":[])"),
       [](const Manifest& m) {
         // An empty list means every day, the same as a missing list.
         EXPECT_EQ(OnlySchedule(m).DaysOfWeek,
                   (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
       }},
      {"an absent weekday list means every day", WithSchedule(""),
       [](const Manifest& m) {
         EXPECT_EQ(OnlySchedule(m).DaysOfWeek,
                   (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
       }},
      {"clock with a one-digit hour",
       WithSchedule(R"("start_time":"8:30","end_time":"08:30:15")"),
       [](const Manifest& m) {
         // A one-digit hour is read, and the seconds are optional.
         EXPECT_EQ(OnlySchedule(m).StartTime, 8h + 30min);
         EXPECT_EQ(OnlySchedule(m).EndTime, 8h + 30min + 15s);
       }},
      {"a fraction after the seconds is dropped",
       WithSchedule(R"("start_time":"0:00","end_time":"23:59:59.999")"),
       [](const Manifest& m) {
         // 23:59:59.999 keeps whole seconds only, so the end is 23:59:59.
         EXPECT_EQ(OnlySchedule(m).StartTime, 0s);
         EXPECT_EQ(OnlySchedule(m).EndTime, 23h + 59min + 59s);
       }},
      {"equal start and end times",
       WithSchedule(R"("start_time":"09:00","end_time":"09:00:00")"),
       [](const Manifest& m) {
         // Equal start and end times are accepted; in the evaluate tests they mean the whole
         // listed day.
         EXPECT_EQ(OnlySchedule(m).StartTime, 9h);
         EXPECT_EQ(OnlySchedule(m).EndTime, 9h);
       }},
      {"a leap day, and a start after the end",
       WithSchedule(R"("start_date":"2028-02-29","end_date":"2028-01-01")"),
       [](const Manifest& m) {
         // Each date is checked on its own, so a real leap day passes and a start after the end is
         // not rejected here.
         EXPECT_EQ(OnlySchedule(m).StartDate, Day(2028, 2, 29));
         EXPECT_EQ(OnlySchedule(m).EndDate, Day(2028, 1, 1));
       }},
      {"a null weight is 1",
       WithItems(
           R"({"ad_id":"a","duration_ms":1,"weight":null},{"ad_id":"b","duration_ms":2,"weight":7})"),
       [](const Manifest& m) {
         ASSERT_EQ(OnlySchedule(m).Items.size(), 2u);
         // A null weight reads as 1, and an explicit weight is kept.
         EXPECT_EQ(OnlySchedule(m).Items[0].Weight, 1);
         EXPECT_EQ(OnlySchedule(m).Items[1].Weight, 7);
       }},
      {"the weight of a fallback entry is not read",
       Doc(R"("fallback":[{"ad_id":"a","duration_ms":1,"weight":0}])"),
       [](const Manifest& m) { EXPECT_EQ(m.Fallback.size(), 1u); }},
      {"unchecked media fields, and media nothing refers to",
       R"({"timezone":"UTC","media":[{"sha256":")" + std::string(64, '~') +
           R"(","type":"image","size_bytes":0}]})",
       [](const Manifest& m) {
         ASSERT_EQ(m.Media.size(), 1u);
         // Media fields are not required: an object with no ad id is kept and indexed under the
         // empty id.
         EXPECT_EQ(m.Media[0].AdID, "");
         EXPECT_EQ(m.Media_(""), &m.Media[0]);
       }},
      {"a repeated ad id indexes the later media object",
       R"({"timezone":"UTC","media":[)" + MediaJSON("a") + "," +
           MediaJSON("a", "video") + "]}",
       [](const Manifest& m) {
         ASSERT_EQ(m.Media.size(), 2u);
         // With two objects for one ad id, both stay in the list and the index points at the later
         // one. An unknown id looks up as nullptr.
         EXPECT_EQ(m.Media_("a"), &m.Media[1]);
         EXPECT_EQ(m.Media_("a")->Type, MediaType::kVideo);
         EXPECT_EQ(m.Media_("z"), nullptr);
       }},
      {"documents in order",
       Doc(R"("schedules":[{"schedule_id":"x","priority":1},{"schedule_id":"x"},)"
           R"({"schedule_id":"a","items":[{"ad_id":"b","duration_ms":1},{"ad_id":"a","duration_ms":2}]}],)"
           R"("fallback":[{"ad_id":"b","duration_ms":3},{"ad_id":"a","duration_ms":4}])"),
       [](const Manifest& m) {
         // Schedules, items and fallback entries keep document order, and a repeated schedule id
         // is not an error.
         ASSERT_EQ(m.Schedules.size(), 3u);
         EXPECT_EQ(m.Schedules[0].Priority, 1);
         EXPECT_EQ(m.Schedules[1].ScheduleID, "x");
         EXPECT_EQ(m.Schedules[2].Items.at(0).AdID, "b");
         EXPECT_EQ(m.Schedules[2].Items.at(1).AdID, "a");
         ASSERT_EQ(m.Fallback.size(), 2u);
         EXPECT_EQ(m.Fallback[0].DurationMs, 3);
         EXPECT_EQ(m.Fallback[1].DurationMs, 4);
       }},
      {"a later repeated key wins",
       R"({"timezone":"Asia/Karachi","timezone":"UTC"})",
       [](const Manifest& m) { EXPECT_EQ(m.Timezone, "UTC"); }},
      {"a repeated key forgets the earlier value, wrong type or null",
       R"({"timezone":5,"timezone":"UTC","version":"x","version":3,
           "device_id":"a","device_id":null,
           "schedules":{},"schedules":[{"days_of_week":[9],"days_of_week":[2]}]})",
       [](const Manifest& m) {
         // Each repeat replaces the earlier value outright, so an earlier wrong type, such as
         // timezone 5 or version "x", is never checked. A later null empties device_id, and the
         // weekday 9 is replaced by 2 before validation sees it.
         EXPECT_EQ(m.Timezone, "UTC");
         EXPECT_EQ(m.Version, 3);
         EXPECT_EQ(m.DeviceID, "");
         EXPECT_EQ(OnlySchedule(m).DaysOfWeek, std::vector<int>{2});
       }},
      {"escapes in keys and texts",
       R"({"tim\u0065zone":"Europe\/Berlin","device_id":"a\"b\u00e9\n"})",
       [](const Manifest& m) {
         EXPECT_EQ(m.Timezone, "Europe/Berlin");
         EXPECT_EQ(m.DeviceID, "a\"b\xC3\xA9\n");
       }},
      {"long texts with escapes",
       R"({"timezone":"UTC","device_id":")" + std::string(5000, 'x') +
           std::string(3000, '\\') + std::string(3000, 'n') + R"("})",
       [](const Manifest& m) {
         // The 3000 backslashes pair up into 1500 escaped backslashes. None of them escapes an n,
         // so the 3000 n's stay plain letters.
         std::string want(5000, 'x');
         for (int i = 0; i < 1500; ++i) want += '\\';
         want += std::string(3000, 'n');
         EXPECT_EQ(m.DeviceID, want);
       }},
  };
  return *cases;
}

// ASSERT stops the test at the first case that fails to parse, since its check could not run.
TEST(Parse, Accepts) {
  for (const Accepted& c : AcceptedCases()) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.doc);
    ASSERT_TRUE(m.ok()) << m.error().message();
    c.check(*m);
  }
}

// One rejected document and the exact message its error must carry.
struct Rejected {
  const char* name;
  std::string doc;
  std::string message;
};

// Decoding and type errors are reported before any other check, even before a missing zone. They
// carry the prefix "manifest is not valid JSON:" and a path such as
// schedules[0].items[0].duration_ms. Syntax offsets count from the start of the text: in
// {"timezone":UTC} the bad U is at offset 12, the length of {"timezone":. Type errors are looked
// for in a fixed key order, not text order, and a key that is later repeated has its earlier wrong
// type ignored.
const std::vector<Rejected>& RejectedCases() {
  // After decoding, the checks run in groups, and only the first failure is reported. The order
  // is: the zone (missing, null or empty); generated_at, which must be strict RFC 3339 with a T,
  // seconds, a colon in the offset and a real date; media types and hash lengths; each schedule in
  // turn (weekdays, start date, end date, start clock then end clock, their pairing, item
  // durations, item weights); fallback durations; and last, items or fallback entries that name
  // unknown media.
  static const auto* cases = new std::vector<Rejected>{
      // Decoding, before anything else.
      {"no document", "",
       "manifest is not valid JSON: incomplete JSON at offset 0"},
      {"cut short", R"({"timezone":"UTC")",
       "manifest is not valid JSON: incomplete JSON at offset 17"},
      {"bad syntax", R"({"timezone":UTC})",
       "manifest is not valid JSON: syntax error at offset 12"},
      {"text after the document", R"({"timezone":"UTC"} x)",
       "manifest is not valid JSON: extra data at offset 19"},
      {"not an object", R"(["timezone","UTC"])",
       "manifest is not valid JSON: document: expected an object, got an "
       "array"},
      {"bad JSON before a missing zone", R"({"media":[})",
       "manifest is not valid JSON: syntax error at offset 10"},
      {"a string for an integer", R"({"timezone":"UTC","version":"1"})",
       "manifest is not valid JSON: version: expected an integer, got a "
       "string"},
      {"a fraction for an integer",
       Doc(R"("schedules":[{"items":[{"ad_id":"a","duration_ms":1000.5}]}])"),
       "manifest is not valid JSON: schedules[0].items[0].duration_ms: "
       "expected an "
       "integer, got a number with a fraction or exponent"},
      {"an exponent for an integer", R"({"timezone":"UTC","version":1e2})",
       "manifest is not valid JSON: version: expected an integer, got a number "
       "with a "
       "fraction or exponent"},
      {"an integer out of range",
       R"({"timezone":"UTC","media":[{"size_bytes":9223372036854775808}]})",
       "manifest is not valid JSON: media[0].size_bytes: expected an integer, "
       "got an "
       "integer out of range"},
      {"an object for a list", R"({"timezone":"UTC","media":{}})",
       "manifest is not valid JSON: media: expected an array, got an object"},
      {"a number for a string", R"({"timezone":7})",
       "manifest is not valid JSON: timezone: expected a string, got an "
       "integer"},
      {"a list element that is not an object",
       R"({"timezone":"UTC","fallback":[1]})",
       "manifest is not valid JSON: fallback[0]: expected an object, got an "
       "integer"},
      {"a weekday that is not an integer",
       WithSchedule(R"("days_of_week":[1,"2"])"),
       "manifest is not valid JSON: schedules[0].days_of_week[1]: expected an "
       "integer, "
       "got a string"},
      {"a boolean playlist id", Doc(R"("fallback_playlist_id":true)"),
       "manifest is not valid JSON: fallback_playlist_id: expected a string, "
       "got a "
       "boolean"},
      {"the first wrong type in key order, not in the text",
       R"({"schedules":[{"priority":"x"}],"media":[{"type":1,"ad_id":2},{"url":3}],
           "timezone":"UTC"})",
       "manifest is not valid JSON: media[0].ad_id: expected a string, got an "
       "integer"},
      {"the wrong type of a forgotten repeated key is not reported",
       R"({"timezone":"UTC","media":{},"fallback":[{"weight":"x"}],"fallback":[{"weight":[]}],
           "media":[null,{"duration_ms":1.5}]})",
       "manifest is not valid JSON: media[1].duration_ms: expected an integer, "
       "got a number with a fraction or exponent"},
      {"a type failure after other failures",
       R"({"media":[{"type":"Video"}],"schedules":[{"priority":"high"}]})",
       "manifest is not valid JSON: schedules[0].priority: expected an "
       "integer, got a "
       "string"},

      // The zone.
      {"no zone", R"({})", "missing field 'timezone'"},
      {"a null document", "null", "missing field 'timezone'"},
      {"a null zone", R"({"timezone":null})", "missing field 'timezone'"},
      {"an empty zone, other parts wrong too",
       R"({"timezone":"","generated_at":"x","media":[{"type":"movie"}]})",
       "missing field 'timezone'"},

      // The creation time.
      {"a bare date", R"({"timezone":"UTC","generated_at":"2026-05-01"})",
       "generated_at is not an ISO timestamp"},
      {"a blank for the T",
       R"({"timezone":"UTC","generated_at":"2026-05-01 10:15:30Z"})",
       "generated_at is not an ISO timestamp"},
      {"an offset without a colon",
       R"({"timezone":"UTC","generated_at":"2026-05-01T10:15:30+0200"})",
       "generated_at is not an ISO timestamp"},
      {"no seconds", R"({"timezone":"UTC","generated_at":"2026-05-01T10:15Z"})",
       "generated_at is not an ISO timestamp"},
      {"a point without digits",
       R"({"timezone":"UTC","generated_at":"2026-05-01T10:15:30.Z"})",
       "generated_at is not an ISO timestamp"},
      {"not a calendar date",
       R"({"timezone":"UTC","generated_at":"2026-02-30T10:15:30Z"})",
       "generated_at is not an ISO timestamp"},
      {"hour 24", R"({"timezone":"UTC","generated_at":"2026-05-01T24:00:00Z"})",
       "generated_at is not an ISO timestamp"},
      {"text after the zone",
       R"({"timezone":"UTC","generated_at":"2026-05-01T10:15:30Zx"})",
       "generated_at is not an ISO timestamp"},
      {"beyond the instants held",
       R"({"timezone":"UTC","generated_at":"9999-12-31T23:59:59Z"})",
       "generated_at is not an ISO timestamp"},
      {"a creation time failure before media",
       R"({"timezone":"UTC","generated_at":"yesterday","media":[{"type":"movie"}]})",
       "generated_at is not an ISO timestamp"},

      // Media.
      {"a capital letter in the type",
       R"({"timezone":"UTC","media":[{"type":"Video","sha256":")" + kSha +
           R"("}]})",
       "media type must be 'video' or 'image'"},
      {"no type",
       R"({"timezone":"UTC","media":[{"sha256":")" + kSha + R"("}]})",
       "media type must be 'video' or 'image'"},
      {"a short hash",
       R"({"timezone":"UTC","media":[{"type":"image","sha256":")" +
           kSha.substr(1) + R"("}]})",
       "sha256 must be 64 hex characters"},
      {"a long hash",
       R"({"timezone":"UTC","media":[{"type":"image","sha256":")" + kSha +
           R"(f"}]})",
       "sha256 must be 64 hex characters"},
      {"a media failure before a schedule failure",
       R"({"timezone":"UTC","schedules":[{"start_date":"x"}],"media":[{"type":"audio"}]})",
       "media type must be 'video' or 'image'"},

      // Schedules, each rule in its turn.
      {"weekday 0", WithSchedule(R"("days_of_week":[0])"),
       "days_of_week must contain ISO weekdays 1-7"},
      {"weekday 8 after good ones", WithSchedule(R"("days_of_week":[1,2,8])"),
       "days_of_week must contain ISO weekdays 1-7"},
      {"weekdays before dates",
       WithSchedule(R"("days_of_week":[-1],"start_date":"x","start_time":"x")"),
       "days_of_week must contain ISO weekdays 1-7"},
      {"not a calendar date", WithSchedule(R"("start_date":"2026-02-30")"),
       "start_date is invalid"},
      {"one-digit month and day", WithSchedule(R"("start_date":"2026-2-3")"),
       "start_date is invalid"},
      {"a date with a time",
       WithSchedule(R"("start_date":"2026-05-01T00:00:00Z")"),
       "start_date is invalid"},
      {"a start date failure before the end date",
       WithSchedule(R"("start_date":" 2026-05-01","end_date":"x")"),
       "start_date is invalid"},
      {"month 13", WithSchedule(R"("end_date":"2025-13-01")"),
       "end_date is invalid"},
      {"a five-digit year", WithSchedule(R"("end_date":"20250-01-01")"),
       "end_date is invalid"},
      {"an end date failure before the clocks",
       WithSchedule(R"("end_date":"2025-04-31","start_time":"x")"),
       "end_date is invalid"},
      {"hour 24", WithSchedule(R"("start_time":"24:00","end_time":"02:00")"),
       R"(invalid time "24:00")"},
      {"one-digit minutes",
       WithSchedule(R"("start_time":"8:5","end_time":"9:00")"),
       R"(invalid time "8:5")"},
      {"minute 60", WithSchedule(R"("start_time":"08:60","end_time":"9:00")"),
       R"(invalid time "08:60")"},
      {"second 60",
       WithSchedule(R"("start_time":"08:00:60","end_time":"9:00")"),
       R"(invalid time "08:00:60")"},
      {"a fraction after the minutes",
       WithSchedule(R"("start_time":"08:30.5","end_time":"9:00")"),
       R"(invalid time "08:30.5")"},
      {"a point without digits",
       WithSchedule(R"("start_time":"08:30:15.","end_time":"9:00")"),
       R"(invalid time "08:30:15.")"},
      {"a three-digit hour",
       WithSchedule(R"("start_time":"008:30","end_time":"9:00")"),
       R"(invalid time "008:30")"},
      {"blanks around the clock",
       WithSchedule(R"("start_time":"08:30 ","end_time":"9:00")"),
       R"(invalid time "08:30 ")"},
      {"a bad end time",
       WithSchedule(R"("start_time":"08:00","end_time":"5pm")"),
       R"(invalid time "5pm")"},
      {"the start time is checked first",
       WithSchedule(R"("start_time":"x","end_time":"y")"),
       R"(invalid time "x")"},
      {"quotes and controls are escaped",
       WithSchedule(
           R"("start_time":"a\"b\\c\n\u0001é\u2028","end_time":"9:00")"),
       R"(invalid time "a\"b\\c\n\x01é\u2028")"},
      {"an empty end time is absent",
       WithSchedule(R"("start_time":"08:00","end_time":"")"),
       "start_time and end_time must be set together"},
      {"a start time alone", WithSchedule(R"("start_time":"22:00")"),
       "start_time and end_time must be set together"},
      {"an end time alone", WithSchedule(R"("end_time":"22:00")"),
       "start_time and end_time must be set together"},
      {"the pairing before the items",
       Doc(R"("schedules":[{"end_time":"1:00","items":[{"ad_id":"a"}]}])"),
       "start_time and end_time must be set together"},
      {"an item without a duration", WithItems(R"({"ad_id":"a"})"),
       "item duration_ms must be positive"},
      {"a negative item duration",
       WithItems(R"({"ad_id":"a","duration_ms":-5})"),
       "item duration_ms must be positive"},
      {"weight 0", WithItems(R"({"ad_id":"a","duration_ms":1,"weight":0})"),
       "item weight must be positive"},
      {"a negative weight after a good item",
       WithItems(
           R"({"ad_id":"a","duration_ms":1},{"ad_id":"b","duration_ms":1,"weight":-1})"),
       "item weight must be positive"},
      {"the first schedule's failure",
       Doc(R"("schedules":[{"start_date":"x"},{"days_of_week":[9]}])"),
       "start_date is invalid"},

      // Fallback.
      {"a fallback entry without a duration",
       Doc(R"("fallback":[{"ad_id":"a"}])"),
       "fallback duration_ms must be positive"},
      {"a negative fallback duration",
       Doc(R"("fallback":[{"ad_id":"a","duration_ms":1},{"ad_id":"a","duration_ms":-1}])"),
       "fallback duration_ms must be positive"},
      {"a schedule failure before a fallback failure",
       Doc(R"("fallback":[{"ad_id":"a"}],"schedules":[{"items":[{"ad_id":"a"}]}])"),
       "item duration_ms must be positive"},

      // References, last.
      {"an item naming unknown media",
       WithItems(R"({"ad_id":"zz","duration_ms":1})"),
       "items reference unknown media: zz"},
      {"a fallback entry naming unknown media",
       Doc(R"("fallback":[{"ad_id":"a","duration_ms":1},{"ad_id":"gone","duration_ms":1}])"),
       "items reference unknown media: gone"},
      {"no media at all",
       R"({"timezone":"UTC","fallback":[{"ad_id":"a","duration_ms":1}]})",
       "items reference unknown media: a"},
      {"a fallback failure before the references",
       Doc(R"("schedules":[{"items":[{"ad_id":"zz","duration_ms":1}]}],"fallback":[{"ad_id":"a"}])"),
       "fallback duration_ms must be positive"},
  };
  return *cases;
}

// Every rejected document is tried and its whole message compared, which pins down the order of
// the checks and not just the fact of failure.
TEST(Parse, RejectsWithTheMessageOfTheFirstFailure) {
  for (const Rejected& c : RejectedCases()) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.doc);
    ASSERT_FALSE(m.ok());
    // A clock value is quoted in its message with quotes, backslashes, newlines, control bytes and
    // U+2028 escaped, while é is left as it is.
    EXPECT_EQ(m.error().message(), c.message);
    // Every failure, from JSON decoding to media references, carries the ManifestError kind.
    EXPECT_TRUE(m.error().Is(ManifestError));
  }
}

TEST(Parse, ErrorsStayManifestErrorsWhenWrapped) {
  auto m = Parse(WithSchedule(R"("start_date":"2026-02-30")"));
  ASSERT_FALSE(m.ok());
  // Wrap puts the given prefix in front of the message.
  const Error wrapped = m.error().Wrap("generated manifest invalid: ");
  EXPECT_EQ(wrapped.message(),
            "generated manifest invalid: start_date is invalid");
  // The kind survives the wrapping.
  EXPECT_TRUE(wrapped.Is(ManifestError));
  // A plain Error with the same text is not a ManifestError, so the kind comes from how the error
  // was made, not from its message.
  EXPECT_FALSE(Error("start_date is invalid").Is(ManifestError));
}

}  // namespace
}  // namespace corvelle::manifest
