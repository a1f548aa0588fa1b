#include "manifest/parse.h"

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace corvelle::manifest {
namespace {

namespace json = boost::json;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

class ManifestCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "manifest"; }
  std::string message(int) const override { return "invalid manifest"; }
};

const std::error_category& Category() {
  static const ManifestCategory category;
  return category;
}

// Joins the pieces of a message and makes it a ManifestError.
template <typename... Pieces>
Error errf(const Pieces&... pieces) {
  std::string msg;
  (msg.append(std::string_view(pieces)), ...);
  return Error(std::error_code(1, Category()), std::move(msg));
}

// Decodes the UTF-8 sequence that starts s; nullopt when it is not one.
// Sets *len to the number of bytes it takes.
std::optional<char32_t> DecodeUTF8(std::string_view s, std::size_t* len) {
  const auto c = static_cast<unsigned char>(s[0]);
  char32_t cp = 0, min = 0;  // min: shorter encodings are invalid
  if ((c & 0xe0) == 0xc0) {
    *len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    *len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    *len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (*len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < *len; ++k) {
    const auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return std::nullopt;
  }
  return cp;
}

// The text in double quotes with backslash escapes. Control and invisible
// characters, and bytes that are not UTF-8, are escaped too, so that the
// message shows exactly what was given.
std::string Quote(std::string_view s) {
  static constexpr std::string_view kPlain = "\"\\\a\b\f\n\r\t\v";
  static constexpr std::string_view kEscaped = "\"\\abfnrtv";
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (c < 0x80) {
      if (const auto k = kPlain.find(s[i]); k != std::string_view::npos) {
        out += '\\';
        out += kEscaped[k];
      } else if (c < 0x20 || c == 0x7f) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += s[i];
      }
    } else if (auto cp = DecodeUTF8(s.substr(i), &len)) {
      const bool invisible = (*cp >= 0x80 && *cp <= 0x9f) || *cp == 0xad ||
                             (*cp >= 0x200b && *cp <= 0x200f) ||
                             (*cp >= 0x2028 && *cp <= 0x202e) ||
                             (*cp >= 0x2060 && *cp <= 0x2064) || *cp == 0xfeff;
      if (invisible) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(*cp));
        out += buf;
      } else {
        out.append(s.substr(i, len));
      }
    } else {
      len = 1;
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
    i += len;
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------
// Raw decoding: the document key for key, with JSON types checked.

// Text fields are views into the parsed document, which outlives them.
struct rawItem {
  std::string_view ad_id;
  std::int64_t duration_ms = 0;
  std::optional<std::int64_t> weight;
};

struct rawMedia {
  std::string_view ad_id;
  std::string_view url;
  std::string_view sha256;
  std::int64_t size_bytes = 0;
  std::string_view type;
  std::optional<std::int64_t> duration_ms;
};

struct rawSchedule {
  std::string_view schedule_id;
  std::optional<std::string_view> playlist_id;
  std::int64_t priority = 0;
  std::string_view start_date;
  std::string_view end_date;
  std::vector<std::int64_t> days_of_week;
  std::string_view start_time;
  std::string_view end_time;
  std::vector<rawItem> items;
};

struct rawManifest {
  std::int64_t version = 0;
  std::string_view generated_at;
  std::string_view device_id;
  std::string_view timezone;
  std::vector<rawMedia> media;
  std::vector<rawSchedule> schedules;
  std::vector<rawItem> fallback;
  std::optional<std::string_view> fallback_playlist_id;
};

// Where a value sits in the document ("schedules[2].items[0].weight"); only
// rendered when a decoding message needs it.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // empty for an element of a list
  std::size_t index = 0;

  std::string Text() const {
    std::string out = parent ? parent->Text() : std::string();
    if (!key.empty()) {
      if (!out.empty()) out += '.';
      out.append(key);
    } else if (parent) {
      out += '[' + std::to_string(index) + ']';
    }
    return out;
  }
};

const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
      return "an integer";
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
  }
  return "a value";
}

// Decodes one document. Absent keys and nulls leave the field as it was (so
// a null element of a list decodes as an empty record, or 0); keys that no
// record names are ignored. The first failure stops the walk.
class Decoder {
 public:
  // The message of the first failure.
  const std::string& error() const { return error_; }

  bool Document(const json::value& v, rawManifest* m) {
    if (v.is_null()) return true;
    const Path root;
    const json::object* o = Object(v, root);
    if (!o) return false;
    return Int(*o, "version", root, &m->version) &&
           Str(*o, "generated_at", root, &m->generated_at) &&
           Str(*o, "device_id", root, &m->device_id) &&
           Str(*o, "timezone", root, &m->timezone) &&
           List(*o, "media", root, &m->media, &Decoder::Media) &&
           List(*o, "schedules", root, &m->schedules, &Decoder::Schedule) &&
           List(*o, "fallback", root, &m->fallback, &Decoder::Item) &&
           OptStr(*o, "fallback_playlist_id", root, &m->fallback_playlist_id);
  }

 private:
  bool Fail(const Path& at, std::string_view expected, const json::value& got) {
    error_ = at.Text();
    if (error_.empty()) error_ = "document";
    error_ += ": expected ";
    error_.append(expected);
    error_ += ", got ";
    error_ += KindName(got);
    if (got.is_double()) error_ += " with a fraction or exponent";
    if (got.is_uint64()) error_ += " out of range";
    return false;
  }

  const json::object* Object(const json::value& v, const Path& at) {
    if (const json::object* o = v.if_object()) return o;
    Fail(at, "an object", v);
    return nullptr;
  }

  bool Media(const json::object& o, const Path& at, rawMedia* m) {
    return Str(o, "ad_id", at, &m->ad_id) && Str(o, "url", at, &m->url) &&
           Str(o, "sha256", at, &m->sha256) &&
           Int(o, "size_bytes", at, &m->size_bytes) &&
           Str(o, "type", at, &m->type) &&
           OptInt(o, "duration_ms", at, &m->duration_ms);
  }

  bool Schedule(const json::object& o, const Path& at, rawSchedule* s) {
    return Str(o, "schedule_id", at, &s->schedule_id) &&
           OptStr(o, "playlist_id", at, &s->playlist_id) &&
           Int(o, "priority", at, &s->priority) &&
           Str(o, "start_date", at, &s->start_date) &&
           Str(o, "end_date", at, &s->end_date) &&
           List(o, "days_of_week", at, &s->days_of_week, &Decoder::Integer) &&
           Str(o, "start_time", at, &s->start_time) &&
           Str(o, "end_time", at, &s->end_time) &&
           List(o, "items", at, &s->items, &Decoder::Item);
  }

  bool Item(const json::object& o, const Path& at, rawItem* item) {
    return Str(o, "ad_id", at, &item->ad_id) &&
           Int(o, "duration_ms", at, &item->duration_ms) &&
           OptInt(o, "weight", at, &item->weight);
  }

  bool Integer(const json::value& v, const Path& at, std::int64_t* out) {
    if (v.is_null()) return true;
    if (const std::int64_t* i = v.if_int64()) {
      *out = *i;
      return true;
    }
    return Fail(at, "an integer", v);
  }

  bool Str(const json::object& o, std::string_view key, const Path& parent,
           std::string_view* out) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return true;
    if (const json::string* s = v->if_string()) {
      *out = std::string_view(s->data(), s->size());
      return true;
    }
    return Fail(Path{&parent, key}, "a string", *v);
  }

  bool OptStr(const json::object& o, std::string_view key, const Path& parent,
              std::optional<std::string_view>* out) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return true;
    return Str(o, key, parent, &out->emplace());
  }

  bool Int(const json::object& o, std::string_view key, const Path& parent,
           std::int64_t* out) {
    const json::value* v = o.if_contains(key);
    if (!v) return true;
    return Integer(*v, Path{&parent, key}, out);
  }

  bool OptInt(const json::object& o, std::string_view key, const Path& parent,
              std::optional<std::int64_t>* out) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return true;
    return Integer(*v, Path{&parent, key}, &out->emplace());
  }

  // A list of records (decoded from objects) or of integers.
  template <typename T, typename Elem>
  bool List(const json::object& o, std::string_view key, const Path& parent,
            std::vector<T>* out, Elem elem) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return true;
    const Path at{&parent, key};
    const json::array* a = v->if_array();
    if (!a) return Fail(at, "an array", *v);
    out->resize(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      const Path element{&at, {}, i};
      const json::value& e = (*a)[i];
      if constexpr (std::is_same_v<T, std::int64_t>) {
        if (!(this->*elem)(e, element, &(*out)[i])) return false;
      } else {
        if (e.is_null()) continue;
        const json::object* eo = Object(e, element);
        if (!eo || !(this->*elem)(*eo, element, &(*out)[i])) return false;
      }
    }
    return true;
  }

  std::string error_;
};

// Decodes the bytes into raw, whose texts point into *doc; on failure, the
// decoder's message. The document's storage comes from arena.
std::optional<std::string> decodeRaw(std::string_view document,
                                     json::monotonic_resource& arena,
                                     json::value* doc, rawManifest* raw) {
  unsigned char scratch[4096];  // the parser's own working memory
  json::parser parser(json::storage_ptr(), json::parse_options(), scratch);
  parser.reset(&arena);
  boost::system::error_code ec;
  const std::size_t used = parser.write(document.data(), document.size(), ec);
  if (ec) return ec.message() + " at offset " + std::to_string(used);
  *doc = parser.release();
  Decoder decoder;
  if (!decoder.Document(*doc, raw)) return decoder.error();
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Text forms of dates, clocks and timestamps.

// A cursor over the characters of one text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Done() const { return pos_ == s_.size(); }

  bool Literal(char c) {
    if (pos_ == s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Exactly n digits.
  bool Digits(int n, int* out) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (!IsDigit(pos_)) return false;
      v = v * 10 + (s_[pos_++] - '0');
    }
    *out = v;
    return true;
  }

  // One digit, or two when two follow.
  bool OneOrTwoDigits(int* out) {
    return Digits(IsDigit(pos_ + 1) ? 2 : 1, out);
  }

  // A decimal fraction: "." and at least one digit. The first nine digits
  // give nanoseconds; more are read and dropped. Consumes nothing when no
  // fraction follows.
  void Fraction(std::int64_t* nanos) {
    if (pos_ + 1 >= s_.size() || s_[pos_] != '.' || !IsDigit(pos_ + 1)) return;
    ++pos_;
    std::int64_t v = 0;
    int n = 0;
    for (; IsDigit(pos_); ++pos_, ++n) {
      if (n < 9) v = v * 10 + (s_[pos_] - '0');
    }
    for (; n < 9; ++n) v *= 10;
    *nanos = v;
  }

  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

 private:
  bool IsDigit(std::size_t i) const {
    return i < s_.size() && s_[i] >= '0' && s_[i] <= '9';
  }

  const std::string_view s_;
  std::size_t pos_ = 0;
};

// YYYY-MM-DD, a real calendar date.
bool scanDate(Scanner& in, sys_days* out) {
  int y = 0, m = 0, d = 0;
  if (!in.Digits(4, &y) || !in.Literal('-') || !in.Digits(2, &m) ||
      !in.Literal('-') || !in.Digits(2, &d)) {
    return false;
  }
  const std::chrono::year_month_day ymd{
      std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
      std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return false;
  *out = sys_days(ymd);
  return true;
}

// A clock reading HH:MM:SS (two-digit hour) as seconds from midnight, with
// the fraction that may follow in nanos.
bool scanTimestampClock(Scanner& in, std::int64_t* secs, std::int64_t* nanos) {
  int h = 0, m = 0, s = 0;
  if (!in.Digits(2, &h) || !in.Literal(':') || !in.Digits(2, &m) ||
      !in.Literal(':') || !in.Digits(2, &s) || h > 23 || m > 59 || s > 59) {
    return false;
  }
  in.Fraction(nanos);
  *secs = h * 3600 + m * 60 + s;
  return true;
}

// Empty text gives an absent date; otherwise YYYY-MM-DD held as midnight UTC.
Result<std::optional<sys_days>> parseDate(std::string_view text) {
  if (text.empty()) return std::optional<sys_days>();
  Scanner in(text);
  sys_days day;
  if (!scanDate(in, &day) || !in.Done())
    return errf("invalid date ", Quote(text));
  return std::optional<sys_days>(day);
}

// Empty text gives an absent offset; otherwise H:MM:SS (a fraction after the
// seconds is dropped) or H:MM, the hour in one or two digits, 0 to 23.
Result<std::optional<nanoseconds>> parseClock(std::string_view text) {
  if (text.empty()) return std::optional<nanoseconds>();
  auto form = [text](bool with_seconds) -> std::optional<nanoseconds> {
    Scanner in(text);
    int h = 0, m = 0, s = 0;
    if (!in.OneOrTwoDigits(&h) || !in.Literal(':') || !in.Digits(2, &m)) {
      return std::nullopt;
    }
    if (with_seconds) {
      if (!in.Literal(':') || !in.Digits(2, &s)) return std::nullopt;
      std::int64_t dropped = 0;
      in.Fraction(&dropped);
    }
    if (!in.Done() || h > 23 || m > 59 || s > 59) return std::nullopt;
    return seconds(h * 3600 + m * 60 + s);
  };
  if (auto t = form(true)) return std::optional<nanoseconds>(*t);
  if (auto t = form(false)) return std::optional<nanoseconds>(*t);
  return errf("invalid time ", Quote(text));
}

// Empty text gives the zero instant. Otherwise, the first form that fits:
// RFC 3339 with a fraction of the second, RFC 3339 with whole seconds, and
// YYYY-MM-DDTHH:MM:SS without a zone, taken as UTC. The instant must lie
// within what SystemTime holds (the years 1678 to 2261).
Result<SystemTime> parseTimestamp(std::string_view text) {
  if (text.empty()) return SystemTime();
  Scanner in(text);
  sys_days day;
  std::int64_t secs = 0, nanos = 0, offset = 0;
  bool ok = scanDate(in, &day) && in.Literal('T') &&
            scanTimestampClock(in, &secs, &nanos);
  if (ok && !in.Done()) {
    if (in.Literal('Z')) {
      ok = in.Done();
    } else if (const char sign = in.Peek(); sign == '+' || sign == '-') {
      in.Literal(sign);
      int oh = 0, om = 0;
      ok = in.Digits(2, &oh) && in.Literal(':') && in.Digits(2, &om) &&
           in.Done() && oh <= 23 && om <= 59;
      offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
      ok = false;
    }
  }
  if (ok) {
    secs += std::int64_t{day.time_since_epoch().count()} * 86400 - offset;
    using Limits = std::numeric_limits<SystemTime::rep>;
    const std::int64_t per_second =
        std::chrono::duration_cast<SystemTime::duration>(seconds(1)).count();
    if (secs > Limits::min() / per_second &&
        secs < Limits::max() / per_second - 1) {
      return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
          seconds(secs) + nanoseconds(nanos)));
    }
  }
  return errf("unparseable timestamp ", Quote(text));
}

// An empty list means every day; otherwise distinct ISO weekdays, ascending.
Result<std::vector<int>> normalizeDays(const std::vector<std::int64_t>& days) {
  if (days.empty()) return std::vector<int>{1, 2, 3, 4, 5, 6, 7};
  std::array<bool, 8> seen{};
  std::vector<int> out;
  out.reserve(7);
  for (const std::int64_t d : days) {
    if (d < 1 || d > 7)
      return errf("days_of_week must contain ISO weekdays 1-7");
    if (seen[d]) continue;
    seen[d] = true;
    out.push_back(static_cast<int>(d));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<ScheduleEntry> convertSchedule(const rawSchedule& raw) {
  ScheduleEntry s;
  auto days = normalizeDays(raw.days_of_week);
  if (!days.ok()) return days.error();
  auto start_date = parseDate(raw.start_date);
  if (!start_date.ok()) return errf("start_date is invalid");
  auto end_date = parseDate(raw.end_date);
  if (!end_date.ok()) return errf("end_date is invalid");
  auto start_time = parseClock(raw.start_time);
  if (!start_time.ok()) return start_time.error();
  auto end_time = parseClock(raw.end_time);
  if (!end_time.ok()) return end_time.error();
  if (start_time->has_value() != end_time->has_value()) {
    return errf("start_time and end_time must be set together");
  }
  s.Items.reserve(raw.items.size());
  for (const rawItem& item : raw.items) {
    if (item.duration_ms <= 0) return errf("item duration_ms must be positive");
    if (item.weight && *item.weight <= 0)
      return errf("item weight must be positive");
    ScheduleItem& converted = s.Items.emplace_back();
    converted.AdID = item.ad_id;
    converted.DurationMs = item.duration_ms;
    converted.Weight = item.weight.value_or(1);
  }
  s.ScheduleID = raw.schedule_id;
  s.Priority = raw.priority;
  s.StartDate = *start_date;
  s.EndDate = *end_date;
  s.DaysOfWeek = std::move(*days);
  s.StartTime = *start_time;
  s.EndTime = *end_time;
  if (raw.playlist_id) s.PlaylistID.emplace(*raw.playlist_id);
  return s;
}

}  // namespace

const Error ManifestError = Error::FromCode(std::error_code(1, Category()));

Result<Manifest> Parse(std::string_view document) {
  json::monotonic_resource arena;
  json::value doc;
  rawManifest raw;
  if (auto err = decodeRaw(document, arena, &doc, &raw)) {
    return errf("manifest is not valid JSON: ", *err);
  }
  if (raw.timezone.empty()) return errf("missing field 'timezone'");
  auto generated_at = parseTimestamp(raw.generated_at);
  if (!generated_at.ok()) return errf("generated_at is not an ISO timestamp");

  Manifest m;
  m.Version = raw.version;
  m.GeneratedAt = *generated_at;
  m.DeviceID = raw.device_id;
  m.Timezone = raw.timezone;
  if (raw.fallback_playlist_id)
    m.FallbackPlaylistID.emplace(*raw.fallback_playlist_id);

  m.Media.reserve(raw.media.size());
  m.mediaByID.reserve(raw.media.size());
  for (const rawMedia& media : raw.media) {
    MediaType type;
    if (media.type == "video") {
      type = MediaType::kVideo;
    } else if (media.type == "image") {
      type = MediaType::kImage;
    } else {
      return errf("media type must be 'video' or 'image'");
    }
    if (media.sha256.size() != 64)
      return errf("sha256 must be 64 hex characters");
    m.Media.push_back(MediaEntry{.AdID = std::string(media.ad_id),
                                 .URL = std::string(media.url),
                                 .SHA256 = std::string(media.sha256),
                                 .SizeBytes = media.size_bytes,
                                 .Type = type,
                                 .DurationMs = media.duration_ms});
    m.mediaByID.insert_or_assign(m.Media.back().AdID, m.Media.size() - 1);
  }

  m.Schedules.reserve(raw.schedules.size());
  for (const rawSchedule& schedule : raw.schedules) {
    auto converted = convertSchedule(schedule);
    if (!converted.ok()) return converted.error();
    m.Schedules.push_back(std::move(*converted));
  }

  m.Fallback.reserve(raw.fallback.size());
  for (const rawItem& item : raw.fallback) {
    if (item.duration_ms <= 0)
      return errf("fallback duration_ms must be positive");
    m.Fallback.push_back(FallbackItem{.AdID = std::string(item.ad_id),
                                      .DurationMs = item.duration_ms});
  }

  // Every item must name a media object; the first one that does not, in
  // document order, is reported.
  for (const ScheduleEntry& s : m.Schedules) {
    for (const ScheduleItem& item : s.Items) {
      if (!m.Media_(item.AdID))
        return errf("items reference unknown media: ", item.AdID);
    }
  }
  for (const FallbackItem& item : m.Fallback) {
    if (!m.Media_(item.AdID))
      return errf("items reference unknown media: ", item.AdID);
  }
  return m;
}

}  // namespace corvelle::manifest
