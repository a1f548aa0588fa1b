// The manifest document as the content service builds it from the database:
// its own records, written key for key in the order of the document format,
// and the steps of building and answering shared by manifest_builder.cpp,
// now_playing.cpp and the benchmark. Not part of the module's interface.
#ifndef CORVELLE_CONTENT_MANIFEST_BODY_H_
#define CORVELLE_CONTENT_MANIFEST_BODY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "content/content.h"
#include "manifest/model.h"
#include "store/store.h"

namespace corvelle::content {

// Plain values; fields in the order in which they are written.

struct mItem {
  std::string AdID;
  std::int64_t DurationMs = 0;
  std::int64_t Weight = 0;
};

struct mSchedule {
  std::string ScheduleID;
  std::string PlaylistID;
  std::int64_t Priority = 0;
  std::string StartDate;  // left out when empty, like the other three texts
  std::string EndDate;
  std::vector<std::int64_t> DaysOfWeek;  // never empty
  std::string StartTime;
  std::string EndTime;
  std::vector<mItem> Items;  // never empty
};

struct mMedia {
  std::string AdID;
  std::string URL;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
  std::string Type;
  std::optional<std::int64_t> DurationMs;  // null when the ad has none
};

struct mBody {
  std::int64_t Version = 1;
  std::string GeneratedAt;
  std::string DeviceID;
  std::string Timezone;
  std::vector<mMedia> Media;          // null when empty
  std::vector<mSchedule> Schedules;   // null when empty
};

// The body from one consistent read of the database: the zone setting, all
// schedules, all ads and the items of each active schedule's playlist, in one
// read transaction, so that a change saved meanwhile is either wholly seen or
// not at all. `now` becomes generated_at (whole seconds, UTC). The reader is
// closed before the body is returned; any failing query ends the build with
// its error.
Result<mBody> buildBodyFrom(store::Store::Reader& reader, SystemTime now);

// The weekday numbers of the stored text: pieces between commas, trimmed,
// read as decimal integers; pieces that are not one are skipped; no range
// test. 1 to 7 when no piece gave a number.
std::vector<std::int64_t> parseDays(std::string_view text);

// The compact JSON of the body, through the project's JSON encoder.
std::string serializeBody(const mBody& body);

// SHA-256, in lowercase hex, of the body serialised with version 0 and an
// empty generated_at; everything else as served.
std::string contentHash(const mBody& body);

// The timezone setting as read: the stored value, or "UTC" when the read
// failed, found nothing or found the empty text.
std::string zoneOrUTC(const Result<std::optional<std::string>>& stored);

// The play order (positions in items) mapped to what a screen fetches: URL
// and type from the manifest's media entry, the duration of the item itself.
// Entries whose ad has no media entry are skipped. The texts are views into
// the manifest's media entries.
std::vector<NowItem> mapItems(const manifest::Manifest& manifest,
                              std::span<const manifest::ScheduleItem> items,
                              std::span<const std::size_t> order);

}  // namespace corvelle::content

#endif  // CORVELLE_CONTENT_MANIFEST_BODY_H_
