// The manifest document built from the database, and its content hash.
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "base/json.h"
#include "content/content.h"
#include "content/manifest_body.h"
#include "platform/sha256.h"

namespace corvelle::content {
namespace {

constexpr std::string_view kMediaURLPrefix = "/api/screen/media/";

// Writes the records as compact JSON, key for key in their declared order,
// with the project encoder's strings and integers: the same bytes as
// json::Encode of the equivalent boost::json value, without building one.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Body(const mBody& b, std::int64_t version, std::string_view generated_at) {
    out_ += "{\"version\":";
    Int(version);
    out_ += ",\"generated_at\":";
    Str(generated_at);
    out_ += ",\"device_id\":";
    Str(b.DeviceID);
    out_ += ",\"timezone\":";
    Str(b.Timezone);
    out_ += ",\"media\":";
    List(b.Media, &Writer::Media);
    out_ += ",\"schedules\":";
    List(b.Schedules, &Writer::Schedule);
    out_ += '}';
  }

 private:
  void Media(const mMedia& m) {
    out_ += "{\"ad_id\":";
    Str(m.AdID);
    out_ += ",\"url\":";
    Str(m.URL);
    out_ += ",\"sha256\":";
    Str(m.SHA256);
    out_ += ",\"size_bytes\":";
    Int(m.SizeBytes);
    out_ += ",\"type\":";
    Str(m.Type);
    out_ += ",\"duration_ms\":";
    if (m.DurationMs) {
      Int(*m.DurationMs);
    } else {
      out_ += "null";
    }
    out_ += '}';
  }

  void Schedule(const mSchedule& s) {
    out_ += "{\"schedule_id\":";
    Str(s.ScheduleID);
    out_ += ",\"playlist_id\":";
    Str(s.PlaylistID);
    out_ += ",\"priority\":";
    Int(s.Priority);
    OptionalText(",\"start_date\":", s.StartDate);
    OptionalText(",\"end_date\":", s.EndDate);
    out_ += ",\"days_of_week\":[";
    for (std::size_t i = 0; i < s.DaysOfWeek.size(); ++i) {
      if (i > 0) out_ += ',';
      Int(s.DaysOfWeek[i]);
    }
    out_ += ']';
    OptionalText(",\"start_time\":", s.StartTime);
    OptionalText(",\"end_time\":", s.EndTime);
    out_ += ",\"items\":[";
    for (std::size_t i = 0; i < s.Items.size(); ++i) {
      if (i > 0) out_ += ',';
      out_ += "{\"ad_id\":";
      Str(s.Items[i].AdID);
      out_ += ",\"duration_ms\":";
      Int(s.Items[i].DurationMs);
      out_ += ",\"weight\":";
      Int(s.Items[i].Weight);
      out_ += '}';
    }
    out_ += "]}";
  }

  // A list, or null when it is empty.
  template <typename T>
  void List(const std::vector<T>& list, void (Writer::*write)(const T&)) {
    if (list.empty()) {
      out_ += "null";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      (this->*write)(list[i]);
    }
    out_ += ']';
  }

  // The key and its text, or nothing when the text is empty.
  void OptionalText(std::string_view key, std::string_view text) {
    if (text.empty()) return;
    out_ += key;
    Str(text);
  }

  void Str(std::string_view s) { json::EncodeString(s, out_); }

  void Int(std::int64_t v) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
  }

  std::string& out_;
};

// Room for the whole document up front: every text plus the keys around it.
std::size_t EstimatedSize(const mBody& b) {
  std::size_t n = 160 + b.GeneratedAt.size() + b.Timezone.size();
  for (const mMedia& m : b.Media) n += 110 + m.AdID.size() + m.URL.size() + m.SHA256.size();
  for (const mSchedule& s : b.Schedules) {
    n += 200 + s.ScheduleID.size() + s.PlaylistID.size() + 21 * s.DaysOfWeek.size();
    for (const mItem& item : s.Items) n += 80 + item.AdID.size();
  }
  return n;
}

std::string serialize(const mBody& body, std::int64_t version, std::string_view generated_at) {
  std::string out;
  out.reserve(EstimatedSize(body));
  Writer(out).Body(body, version, generated_at);
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A whole piece as a decimal integer with an optional sign; nullopt when it
// is not one or does not fit.
std::optional<std::int64_t> DecimalInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

}  // namespace

std::string zoneOrUTC(const Result<std::optional<std::string>>& stored) {
  if (!stored || !stored->has_value() || (*stored)->empty()) return "UTC";
  return **stored;
}

std::vector<std::int64_t> parseDays(std::string_view text) {
  std::vector<std::int64_t> days;
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && IsSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && IsSpace(piece.back())) piece.remove_suffix(1);
    if (auto d = DecimalInteger(piece)) days.push_back(*d);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (days.empty()) return {1, 2, 3, 4, 5, 6, 7};
  return days;
}

Result<mBody> buildBodyFrom(store::Store::Reader& reader, SystemTime now) {
  auto schedules = reader.ListSchedules();
  if (!schedules) return schedules.error();
  auto ads = reader.ListAds();
  if (!ads) return ads.error();
  std::unordered_map<std::string_view, const store::Ad*, ViewHash, std::equal_to<>> ad_by_id;
  ad_by_id.reserve(ads->size());
  for (const store::Ad& ad : *ads) ad_by_id.emplace(ad.ID, &ad);

  mBody body;
  body.Version = 1;
  body.GeneratedAt = FormatRFC3339(now);
  body.DeviceID = "host";
  body.Timezone = zoneOrUTC(reader.Get("host.timezone"));

  // The items of every playlist that an active schedule plays, read in one
  // pass and grouped by playlist: [first, last) in all_items.
  auto all_items = reader.ListActivePlaylistItems();
  if (!all_items) return all_items.error();
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>, ViewHash,
                     std::equal_to<>>
      playlist_items;
  for (std::size_t first = 0, last = 0; first < all_items->size(); first = last) {
    const std::string& playlist = (*all_items)[first].PlaylistID;
    for (last = first + 1; last < all_items->size() && (*all_items)[last].PlaylistID == playlist;)
      ++last;
    playlist_items.emplace(playlist, std::pair{first, last});
  }

  // Ads in the order in which items first use them.
  std::vector<const store::Ad*> used;
  std::unordered_set<std::string_view, ViewHash, std::equal_to<>> seen;
  for (store::Schedule& s : *schedules) {
    if (!s.IsActive) continue;  // never reaches a screen
    const auto range = playlist_items.find(s.PlaylistID);
    if (range == playlist_items.end()) continue;  // no items
    mSchedule out;
    out.Items.reserve(range->second.second - range->second.first);
    for (std::size_t i = range->second.first; i < range->second.second; ++i) {
      const store::PlaylistItem& item = (*all_items)[i];
      const auto ad = ad_by_id.find(item.AdID);
      if (ad == ad_by_id.end()) continue;
      if (seen.insert(ad->first).second) used.push_back(ad->second);
      out.Items.push_back(
          mItem{.AdID = item.AdID, .DurationMs = item.DurationMs, .Weight = item.Weight});
    }
    if (out.Items.empty()) continue;
    out.ScheduleID = std::move(s.ID);
    out.PlaylistID = std::move(s.PlaylistID);
    out.Priority = s.Priority;
    out.StartDate = std::move(s.StartDate);
    out.EndDate = std::move(s.EndDate);
    out.DaysOfWeek = parseDays(s.DaysOfWeek);
    out.StartTime = std::move(s.StartTime);
    out.EndTime = std::move(s.EndTime);
    body.Schedules.push_back(std::move(out));
  }
  // Every row has been read; the connection goes back before the rest.
  if (Status s = reader.Close(); !s) return s.error();

  body.Media.reserve(used.size());
  for (const store::Ad* ad : used) {
    body.Media.push_back(mMedia{.AdID = ad->ID,
                                .URL = std::string(kMediaURLPrefix) + ad->ID,
                                .SHA256 = ad->SHA256,
                                .SizeBytes = ad->SizeBytes,
                                .Type = ad->Type,
                                .DurationMs = ad->DurationMs});
  }
  return body;
}

std::string serializeBody(const mBody& body) {
  return serialize(body, body.Version, body.GeneratedAt);
}

// The body with version 0 and an empty generated_at, written exactly as the
// document is; only those two values differ from the served bytes, so the
// lists need no copy.
std::string contentHash(const mBody& body) {
  return platform::Sha256Hex(serialize(body, 0, ""));
}

Result<mBody> Service::buildBody(std::stop_token stop) {
  auto reader = store_.Read(std::move(stop));
  if (!reader) return reader.error();
  return buildBodyFrom(*reader, clock_());
}

Result<ManifestDocument> Service::ManifestJSON(std::stop_token stop) {
  auto body = buildBody(std::move(stop));
  if (!body) return body.error();
  ManifestDocument doc;
  doc.Bytes = serializeBody(*body);
  doc.ContentHash = contentHash(*body);
  return doc;
}

}  // namespace corvelle::content
