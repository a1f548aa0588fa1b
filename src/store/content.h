// The content records that screens play: uploaded ads, playlists, the items
// of a playlist, and schedules. Plain values without behaviour; the Store
// reads and writes them (store.h, content.cpp) and the server layer turns
// them into JSON answers.
#ifndef CORVELLE_STORE_CONTENT_H_
#define CORVELLE_STORE_CONTENT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace corvelle::store {

// One uploaded media file (table ads).
struct Ad {
  std::string ID;        // UUID text; also the name of the media file
  std::string Name;      // display name
  std::string Type;      // "image" or "video"
  std::string MimeType;  // media type of the upload, such as "image/png"
  std::int64_t SizeBytes = 0;
  std::string SHA256;    // 64 lowercase hexadecimal digits
  std::optional<std::int64_t> DurationMs;  // absent is stored as NULL
  SystemTime CreatedAt;  // moment of the insert, whole seconds
};

// A named list of items (table playlists). Names need not be unique.
struct Playlist {
  std::string ID;
  std::string Name;
  SystemTime CreatedAt;
  SystemTime UpdatedAt;  // creation, then the last replacement of its items
};

// One entry of a playlist (table playlist_items).
struct PlaylistItem {
  std::string ID;
  std::string PlaylistID;
  std::string AdID;
  std::int64_t Position = 0;    // 0-based place in the playlist
  std::int64_t DurationMs = 0;  // how long the item plays
  std::int64_t Weight = 1;      // share in the weighted play order
};

// When a playlist plays (table schedules). The four optional texts are empty
// when not set (NULL in the table) and are stored exactly as entered.
struct Schedule {
  std::string ID;
  std::string Name;
  std::string PlaylistID;
  std::int64_t Priority = 0;  // higher wins
  std::string StartDate;      // YYYY-MM-DD
  std::string EndDate;
  std::string DaysOfWeek;     // ISO weekdays joined by commas, e.g. "1,2,3,4,5"
  std::string StartTime;      // HH:MM or HH:MM:SS
  std::string EndTime;
  bool IsActive = true;
  SystemTime CreatedAt;
};

}  // namespace corvelle::store

#endif  // CORVELLE_STORE_CONTENT_H_
