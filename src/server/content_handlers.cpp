// The content endpoints of the admin console: ads, playlists and their
// items, schedules, and the host time zone.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/time.h"
#include "http/json_writer.h"
#include "http/multipart.h"
#include "platform/mime_types.h"
#include "platform/random.h"
#include "platform/zones.h"
#include "server/decode.h"
#include "server/server.h"

namespace corvelle::server {
namespace {

constexpr std::size_t kSmallBodyLimit = 64 * 1024;    // playlists, schedules, settings
constexpr std::size_t kItemsBodyLimit = 1024 * 1024;  // a playlist's items
// The upload form's "name" field is kept in memory; nothing longer is a name.
constexpr std::size_t kNameFieldLimit = 64 * 1024;

// Bounds that keep a play order (as long as the sum of the weights of the
// playing items) within memory and time.
constexpr std::int64_t kMaxWeight = 1000;
constexpr std::int64_t kMaxWeightSum = 10000;

constexpr std::int64_t kDefaultDurationMs = 10000;

// A text value for the answer objects.
boost::json::value Text(std::string_view s) {
  return boost::json::string_view(s.data(), s.size());
}

http::Response NoContent() {
  http::Response w;
  w.status = 204;
  return w;
}

boost::json::value Items(boost::json::array items) {
  return json::SortedObject({{"items", std::move(items)}});
}

// ---- The upload form

// The file name without any folders, whichever separator the client's
// system uses.
std::string BaseName(std::string_view filename) {
  const std::size_t slash = filename.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? filename : filename.substr(slash + 1));
}

// The upload form read in one pass. Parts before the file are read as they
// come (the "name" field is kept); the file part streams straight into the
// media library; once it ends, the rest of the form is read before the file
// counts as complete, so a "name" field after the file still names the ad,
// and a form broken after the file fails the upload as a whole.
class UploadForm : public content::ByteSource {
 public:
  explicit UploadForm(http::MultipartReader& form) : form_(form) {}

  // Reads up to the first file part named "file"; empty when the form has
  // none (then the whole form has been read).
  Result<std::optional<http::PartHeader>> NextFile() {
    for (;;) {
      auto part = form_.NextPart();
      if (!part) return part.error();
      if (!*part) return std::optional<http::PartHeader>();
      if (IsFile(**part) && (*part)->name == "file") return part;
      if (Status s = Field(**part); !s) return s.error();
    }
  }

  // The file part's content; at its end, the rest of the form.
  Result<std::size_t> Read(std::span<char> out) override {
    if (done_) return std::size_t{0};
    auto n = form_.Read(out);
    if (!n) return FormFailed(n.error());
    if (*n > 0) return n;
    for (;;) {
      auto part = form_.NextPart();
      if (!part) return FormFailed(part.error());
      if (!*part) break;
      if (Status s = Field(**part); !s) return FormFailed(s.error());
    }
    done_ = true;
    return std::size_t{0};
  }

  // The trimmed "name" field, or when that is empty the file's name.
  std::string Name(const std::string& file_name) const {
    const std::string_view name = name_ ? TrimSpace(*name_) : std::string_view();
    return name.empty() ? file_name : std::string(name);
  }

  // Set when the form itself could not be read (as opposed to the disk or
  // the database failing while it was stored).
  const std::optional<Error>& form_error() const { return form_error_; }

 private:
  // A part with a file name is a file; other parts are text fields.
  static bool IsFile(const http::PartHeader& part) {
    return part.filename.has_value() && !part.filename->empty();
  }

  // Keeps the first "name" text field; other parts are skipped unread.
  Status Field(const http::PartHeader& part) {
    if (IsFile(part) || part.name != "name" || name_) return Ok();
    std::string text;
    char buf[4096];
    for (;;) {
      auto n = form_.Read(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      if (text.size() + *n > kNameFieldLimit) {
        return Error("multipart: the \"name\" field is longer than " +
                     std::to_string(kNameFieldLimit) + " bytes");
      }
      text.append(buf, *n);
    }
    name_ = std::move(text);
    return Ok();
  }

  Error FormFailed(Error err) {
    form_error_ = err;
    return err;
  }

  http::MultipartReader& form_;
  std::optional<std::string> name_;
  std::optional<Error> form_error_;
  bool done_ = false;
};

// ---- Records as answer objects (key-value maps: keys in byte order)

boost::json::value AdObject(const store::Ad& ad) {
  boost::json::value duration = nullptr;
  if (ad.DurationMs) duration = *ad.DurationMs;
  return json::SortedObject({
      {"id", Text(ad.ID)},
      {"name", Text(ad.Name)},
      {"type", Text(ad.Type)},
      {"mime_type", Text(ad.MimeType)},
      {"size_bytes", ad.SizeBytes},
      {"duration_ms", duration},
      {"created_at", Text(FormatRFC3339(ad.CreatedAt))},
  });
}

boost::json::value PlaylistObject(const store::Playlist& p) {
  return json::SortedObject({
      {"id", Text(p.ID)},
      {"name", Text(p.Name)},
      {"updated_at", Text(FormatRFC3339(p.UpdatedAt))},
  });
}

boost::json::value ItemObject(const store::PlaylistItem& item) {
  return json::SortedObject({
      {"ad_id", Text(item.AdID)},
      {"duration_ms", item.DurationMs},
      {"weight", item.Weight},
  });
}

boost::json::value ScheduleObject(const store::Schedule& s) {
  return json::SortedObject({
      {"id", Text(s.ID)},
      {"name", Text(s.Name)},
      {"playlist_id", Text(s.PlaylistID)},
      {"priority", s.Priority},
      {"start_date", Text(s.StartDate)},
      {"end_date", Text(s.EndDate)},
      {"days_of_week", Text(s.DaysOfWeek)},
      {"start_time", Text(s.StartTime)},
      {"end_time", Text(s.EndTime)},
      {"is_active", s.IsActive},
  });
}

}  // namespace

// ---- Ads

http::Response Server::handleListAds(http::Request& r) {
  auto ads = store_.ListAds(r.stop);
  if (!ads) return http::writeError(500, "list_error", "Could not list ads", ads.error().message());
  boost::json::array items;
  for (const store::Ad& ad : *ads) items.push_back(AdObject(ad));
  return http::writeJSON(200, Items(std::move(items)));
}

http::Response Server::handleUploadAd(http::Request& r) {
  constexpr std::string_view kInvalidUpload = "Could not read the upload";
  auto boundary = http::FormDataBoundary(r.Header("Content-Type"));
  if (!boundary) {
    return http::writeError(400, "invalid_upload", kInvalidUpload, boundary.error().message());
  }
  http::MultipartReader form(*r.body, *boundary);
  UploadForm upload(form);
  auto file = upload.NextFile();
  if (!file) return http::writeError(400, "invalid_upload", kInvalidUpload, file.error().message());
  if (!*file) return http::writeError(400, "missing_file", "A file is required");

  const std::string file_name = BaseName(*(*file)->filename);
  std::string media_type = (*file)->content_type;
  if (media_type.empty() || media_type == "application/octet-stream") {
    const std::size_t dot = file_name.rfind('.');
    if (dot != std::string::npos) {
      if (auto known = platform::TypeByExtension(std::string_view(file_name).substr(dot))) {
        media_type = *known;
      }
    }
  }

  auto ad = content_.SaveAd(
      r.stop, [&] { return upload.Name(file_name); }, media_type, upload);
  if (!ad) {
    if (ad.error().Is(content::ErrUnsupportedMedia)) {
      return http::writeError(415, "unsupported_media",
                              "only image/* and video/* uploads are supported");
    }
    if (upload.form_error()) {
      return http::writeError(400, "invalid_upload", kInvalidUpload,
                              upload.form_error()->message());
    }
    return http::writeError(500, "upload_error", "Could not store the file",
                            ad.error().message());
  }
  return http::writeJSON(201, json::SortedObject({
                                  {"id", Text(ad->ID)},
                                  {"name", Text(ad->Name)},
                                  {"type", Text(ad->Type)},
                                  {"size_bytes", ad->SizeBytes},
                              }));
}

http::Response Server::handleDeleteAd(http::Request& r) {
  Status s = content_.DeleteAd(r.stop, r.PathValue("id"));
  if (!s) {
    if (s.error().Is(content::ErrAdInUse)) {
      return http::writeError(409, "ad_in_use",
                              "this ad is used by a playlist; remove it there first");
    }
    return http::writeError(500, "delete_error", "Could not delete the ad", s.error().message());
  }
  return NoContent();
}

// ---- Playlists

http::Response Server::handleListPlaylists(http::Request& r) {
  auto playlists = store_.ListPlaylists(r.stop);
  if (!playlists) {
    return http::writeError(500, "list_error", "Could not list playlists",
                            playlists.error().message());
  }
  boost::json::array items;
  for (const store::Playlist& p : *playlists) items.push_back(PlaylistObject(p));
  return http::writeJSON(200, Items(std::move(items)));
}

http::Response Server::handleCreatePlaylist(http::Request& r) {
  constexpr std::string_view kInvalidBody = "Could not read the request";
  auto body = DecodeBody(r, kSmallBodyLimit);
  if (!body) return http::writeError(400, "invalid_body", kInvalidBody, body.error().message());
  Fields fields(*body);
  const std::string name(TrimSpace(fields.String("name")));
  if (fields.error()) {
    return http::writeError(400, "invalid_body", kInvalidBody, fields.error()->message());
  }
  if (name.empty()) return http::writeError(400, "missing_name", "A playlist name is required");

  const std::string id = platform::NewUUID();
  if (Status s = store_.CreatePlaylist(r.stop, id, name); !s) {
    return http::writeError(500, "create_error", "Could not create the playlist",
                            s.error().message());
  }
  return http::writeJSON(201, json::SortedObject({{"id", Text(id)}, {"name", Text(name)}}));
}

http::Response Server::handleListPlaylistItems(http::Request& r) {
  auto items = store_.ListPlaylistItems(r.stop, r.PathValue("id"));
  if (!items) {
    return http::writeError(500, "list_error", "Could not list playlist items",
                            items.error().message());
  }
  boost::json::array out;
  for (const store::PlaylistItem& item : *items) out.push_back(ItemObject(item));
  return http::writeJSON(200, Items(std::move(out)));
}

http::Response Server::handleSetPlaylistItems(http::Request& r) {
  constexpr std::string_view kInvalidBody = "Could not read the request";
  const std::string playlist_id(r.PathValue("id"));
  // The playlist is looked up before the body is read: a missing one
  // answers 404 whatever the body holds.
  auto exists = store_.PlaylistExists(r.stop, playlist_id);
  if (!exists || !*exists) return http::writeError(404, "unknown_playlist", "No such playlist");

  auto body = DecodeBody(r, kItemsBodyLimit);
  if (!body) return http::writeError(400, "invalid_body", kInvalidBody, body.error().message());
  Fields fields(*body);
  std::vector<store::PlaylistItem> items;
  const auto elements = fields.ObjectArray("items");
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Fields element(*elements[i], "items[" + std::to_string(i) + "]");
    store::PlaylistItem item;
    item.AdID = element.String("ad_id");
    item.DurationMs = element.Int("duration_ms");
    item.Weight = element.Int("weight");
    fields.Take(element);
    if (item.DurationMs <= 0) item.DurationMs = kDefaultDurationMs;
    if (item.Weight <= 0) item.Weight = 1;
    items.push_back(std::move(item));
  }
  if (fields.error()) {
    return http::writeError(400, "invalid_body", kInvalidBody, fields.error()->message());
  }

  constexpr std::string_view kInvalidWeight =
      "Weights must be between 1 and 1000 and add up to at most 10000";
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].Weight > kMaxWeight) {
      return http::writeError(400, "invalid_weight", kInvalidWeight,
                              "item " + std::to_string(i) + " has weight " +
                                  std::to_string(items[i].Weight));
    }
    sum += items[i].Weight;  // at most 1000 per item: cannot overflow
  }
  if (sum > kMaxWeightSum) {
    return http::writeError(400, "invalid_weight", kInvalidWeight,
                            "the weights add up to " + std::to_string(sum));
  }

  for (store::PlaylistItem& item : items) {
    auto ad_exists = store_.GetAdExists(r.stop, item.AdID);
    if (!ad_exists || !*ad_exists) {
      return http::writeError(400, "unknown_ad", "Playlist references an unknown ad", item.AdID);
    }
    item.ID = platform::NewUUID();
  }
  if (Status s = store_.ReplacePlaylistItems(r.stop, playlist_id, items); !s) {
    return http::writeError(500, "update_error", "Could not update the playlist",
                            s.error().message());
  }
  return NoContent();
}

http::Response Server::handleDeletePlaylist(http::Request& r) {
  if (Status s = store_.DeletePlaylist(r.stop, r.PathValue("id")); !s) {
    return http::writeError(500, "delete_error", "Could not delete the playlist",
                            s.error().message());
  }
  return NoContent();
}

// ---- Schedules

http::Response Server::handleListSchedules(http::Request& r) {
  auto schedules = store_.ListSchedules(r.stop);
  if (!schedules) {
    return http::writeError(500, "list_error", "Could not list schedules",
                            schedules.error().message());
  }
  boost::json::array items;
  for (const store::Schedule& s : *schedules) items.push_back(ScheduleObject(s));
  return http::writeJSON(200, Items(std::move(items)));
}

http::Response Server::handleCreateSchedule(http::Request& r) {
  constexpr std::string_view kInvalidBody = "Could not read the request";
  auto body = DecodeBody(r, kSmallBodyLimit);
  if (!body) return http::writeError(400, "invalid_body", kInvalidBody, body.error().message());
  Fields fields(*body);
  store::Schedule schedule;
  schedule.Name = std::string(TrimSpace(fields.String("name")));
  schedule.PlaylistID = fields.String("playlist_id");
  schedule.Priority = fields.Int("priority");
  schedule.StartDate = fields.String("start_date");
  schedule.EndDate = fields.String("end_date");
  const std::vector<std::int64_t> days = fields.IntArray("days_of_week");
  schedule.StartTime = fields.String("start_time");
  schedule.EndTime = fields.String("end_time");
  const std::optional<bool> active = fields.Bool("is_active");
  if (fields.error()) {
    return http::writeError(400, "invalid_body", kInvalidBody, fields.error()->message());
  }

  if (schedule.Name.empty() || schedule.PlaylistID.empty()) {
    return http::writeError(400, "missing_fields", "A name and playlist are required");
  }
  auto exists = store_.PlaylistExists(r.stop, schedule.PlaylistID);
  if (!exists || !*exists) return http::writeError(400, "unknown_playlist", "No such playlist");
  if (schedule.StartTime.empty() != schedule.EndTime.empty()) {
    return http::writeError(400, "invalid_window", "Start and end time must be set together");
  }

  // Weekdays outside 1 to 7 are dropped; order and repeats are kept.
  for (std::int64_t day : days) {
    if (day < 1 || day > 7) continue;
    if (!schedule.DaysOfWeek.empty()) schedule.DaysOfWeek += ',';
    schedule.DaysOfWeek += std::to_string(day);
  }
  if (schedule.DaysOfWeek.empty()) schedule.DaysOfWeek = "1,2,3,4,5,6,7";
  schedule.IsActive = active.value_or(true);

  schedule.ID = platform::NewUUID();
  if (Status s = store_.CreateSchedule(r.stop, schedule); !s) {
    return http::writeError(500, "create_error", "Could not create the schedule",
                            s.error().message());
  }
  return http::writeJSON(201, json::SortedObject({{"id", Text(schedule.ID)}}));
}

http::Response Server::handleDeleteSchedule(http::Request& r) {
  if (Status s = store_.DeleteSchedule(r.stop, r.PathValue("id")); !s) {
    return http::writeError(500, "delete_error", "Could not delete the schedule",
                            s.error().message());
  }
  return NoContent();
}

// ---- Settings

http::Response Server::handleGetSettings(http::Request& r) {
  return http::writeJSON(200, json::SortedObject({{"timezone", Text(content_.Timezone(r.stop))}}));
}

http::Response Server::handlePutSettings(http::Request& r) {
  constexpr std::string_view kInvalidBody = "Could not read the request";
  auto body = DecodeBody(r, kSmallBodyLimit);
  if (!body) return http::writeError(400, "invalid_body", kInvalidBody, body.error().message());
  Fields fields(*body);
  const std::string timezone(TrimSpace(fields.String("timezone")));
  if (fields.error()) {
    return http::writeError(400, "invalid_body", kInvalidBody, fields.error()->message());
  }
  // The zone database carried by the program takes IANA names, "UTC", ""
  // (UTC) and "Local" (the machine's own zone).
  if (!platform::LoadZone(timezone)) {
    return http::writeError(400, "invalid_timezone", "Unknown time zone", timezone);
  }
  if (Status s = store_.Set(r.stop, "host.timezone", timezone); !s) {
    return http::writeError(500, "save_error", "Could not save settings", s.error().message());
  }
  return http::writeJSON(200, json::SortedObject({{"timezone", Text(timezone)}}));
}

}  // namespace corvelle::server
