// The manifest model: what a screen may play (media files, schedules with the
// items of their playlists, fallback items) and the zone in which schedules
// are evaluated. Parse (parse.h) makes it from the JSON document; Resolve and
// WeightedOrder (evaluate.h) read it.
#ifndef CORVELLE_MANIFEST_MODEL_H_
#define CORVELLE_MANIFEST_MODEL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace corvelle::manifest {

// The kind of every failure that Parse reports; test with
// err.Is(ManifestError). The message of each failure is the validation
// message itself ("start_date is invalid", ...).
extern const Error ManifestError;

// Field names follow the document's records; integers are signed 64-bit.
// All records are plain values, safe to read from several threads at once.

enum class MediaType { kVideo, kImage };

// "video" or "image".
std::string_view ToString(MediaType type);

struct MediaEntry {
  std::string AdID;
  std::string URL;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
  MediaType Type = MediaType::kImage;
  std::optional<std::int64_t> DurationMs;  // the media's own running time
};

struct ScheduleItem {
  std::string AdID;
  std::int64_t DurationMs = 0;  // how long the item is shown; > 0 after Parse
  std::int64_t Weight = 1;      // share in the weighted order; > 0 after Parse
  // Absent after Parse; Resolve sets them on the items it returns.
  std::optional<std::string> ScheduleID;
  std::optional<std::string> PlaylistID;
};

struct ScheduleEntry {
  std::string ScheduleID;
  std::int64_t Priority = 0;
  std::vector<ScheduleItem> Items;
  // Inclusive calendar dates, each held as midnight UTC of that date.
  std::optional<std::chrono::sys_days> StartDate;
  std::optional<std::chrono::sys_days> EndDate;
  // ISO weekdays (1 = Monday .. 7 = Sunday): distinct, ascending, never empty.
  std::vector<int> DaysOfWeek;
  // Daily window on the local clock, as offsets from local midnight; both
  // present or both absent. The end is exclusive; start == end is all day;
  // start > end crosses midnight.
  std::optional<std::chrono::nanoseconds> StartTime;
  std::optional<std::chrono::nanoseconds> EndTime;
  std::optional<std::string> PlaylistID;
};

struct FallbackItem {
  std::string AdID;
  std::int64_t DurationMs = 0;
};

class Manifest;
Result<Manifest> Parse(std::string_view document);

// Made by Parse and never changed afterwards. Copyable; safe for concurrent
// reads.
class Manifest {
 public:
  std::int64_t Version = 0;
  SystemTime GeneratedAt{};  // the zero instant (SystemTime{}) when absent
  std::string DeviceID;
  std::string Timezone;  // never empty after Parse
  std::vector<MediaEntry> Media;
  std::vector<ScheduleEntry> Schedules;
  std::vector<FallbackItem> Fallback;
  std::optional<std::string> FallbackPlaylistID;

  // The media entry of an ad id, or nullptr when no media object has it. When
  // two media objects share an ad id, the later one. The pointer stays valid
  // as long as this Manifest.
  const MediaEntry* Media_(std::string_view ad_id) const;

 private:
  friend Result<Manifest> Parse(std::string_view document);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  // Ad id -> position in Media.
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> mediaByID;
};

}  // namespace corvelle::manifest

#endif  // CORVELLE_MANIFEST_MODEL_H_
