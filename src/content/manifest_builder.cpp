// The manifest document built from the database, and its content hash.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "base/json.h"
#include "content/content.h"
#include "content/manifest_body.h"
#include "platform/sha256.h"

namespace corvelle::content {
namespace {

namespace bj = boost::json;

constexpr std::string_view kMediaURLPrefix = "/api/screen/media/";

bj::value Text(std::string_view s) { return bj::string_view(s.data(), s.size()); }

// A list, or null when it is empty.
template <typename T, typename Write>
bj::value ListOrNull(const std::vector<T>& list, Write write) {
  if (list.empty()) return nullptr;
  bj::array out;
  out.reserve(list.size());
  for (const T& e : list) out.push_back(write(e));
  return out;
}

bj::value ItemValue(const mItem& item) {
  bj::object o;
  o.reserve(3);
  o.emplace("ad_id", Text(item.AdID));
  o.emplace("duration_ms", item.DurationMs);
  o.emplace("weight", item.Weight);
  return o;
}

bj::value ScheduleValue(const mSchedule& s) {
  bj::object o;
  o.reserve(9);
  o.emplace("schedule_id", Text(s.ScheduleID));
  o.emplace("playlist_id", Text(s.PlaylistID));
  o.emplace("priority", s.Priority);
  if (!s.StartDate.empty()) o.emplace("start_date", Text(s.StartDate));
  if (!s.EndDate.empty()) o.emplace("end_date", Text(s.EndDate));
  bj::array days;
  days.reserve(s.DaysOfWeek.size());
  for (const std::int64_t d : s.DaysOfWeek) days.push_back(d);
  o.emplace("days_of_week", std::move(days));
  if (!s.StartTime.empty()) o.emplace("start_time", Text(s.StartTime));
  if (!s.EndTime.empty()) o.emplace("end_time", Text(s.EndTime));
  bj::array items;
  items.reserve(s.Items.size());
  for (const mItem& item : s.Items) items.push_back(ItemValue(item));
  o.emplace("items", std::move(items));
  return o;
}

bj::value MediaValue(const mMedia& m) {
  bj::object o;
  o.reserve(6);
  o.emplace("ad_id", Text(m.AdID));
  o.emplace("url", Text(m.URL));
  o.emplace("sha256", Text(m.SHA256));
  o.emplace("size_bytes", m.SizeBytes);
  o.emplace("type", Text(m.Type));
  o.emplace("duration_ms", m.DurationMs ? bj::value(*m.DurationMs) : bj::value(nullptr));
  return o;
}

bj::value BodyValue(const mBody& b) {
  bj::object o;
  o.reserve(6);
  o.emplace("version", b.Version);
  o.emplace("generated_at", Text(b.GeneratedAt));
  o.emplace("device_id", Text(b.DeviceID));
  o.emplace("timezone", Text(b.Timezone));
  o.emplace("media", ListOrNull(b.Media, MediaValue));
  o.emplace("schedules", ListOrNull(b.Schedules, ScheduleValue));
  return o;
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

  // Ads in the order in which items first use them.
  std::vector<const store::Ad*> used;
  std::unordered_set<std::string_view, ViewHash, std::equal_to<>> seen;
  for (store::Schedule& s : *schedules) {
    if (!s.IsActive) continue;  // never reaches a screen
    auto items = reader.ListPlaylistItems(s.PlaylistID);
    if (!items) return items.error();
    mSchedule out;
    out.Items.reserve(items->size());
    for (store::PlaylistItem& item : *items) {
      const auto ad = ad_by_id.find(item.AdID);
      if (ad == ad_by_id.end()) continue;
      if (seen.insert(ad->first).second) used.push_back(ad->second);
      out.Items.push_back(mItem{.AdID = std::move(item.AdID),
                                .DurationMs = item.DurationMs,
                                .Weight = item.Weight});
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

std::string serializeBody(const mBody& body) { return json::Encode(BodyValue(body)); }

std::string contentHash(const mBody& body) {
  mBody copy = body;
  copy.Version = 0;
  copy.GeneratedAt.clear();
  return platform::Sha256Hex(serializeBody(copy));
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
