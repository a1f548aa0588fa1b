#include "manifest/parse.h"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <optional>
#include <span>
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

// Text fields are views into the document or into the decoder's copies.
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

// The JSON kinds, as decoding messages name them.
enum class Kind {
  kNull,
  kBool,
  kInt64,
  kUint64,
  kDouble,
  kString,
  kArray,
  kObject
};

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "a boolean";
    case Kind::kInt64:
    case Kind::kUint64:
      return "an integer";
    case Kind::kDouble:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kArray:
      return "an array";
    case Kind::kObject:
      return "an object";
  }
  return "a value";
}

// What the value of a key is decoded into.
enum class Slot {
  kInt,
  kOptInt,
  kStr,
  kOptStr,
  kMediaList,
  kScheduleList,
  kItemList,
  kDayList,
};

// The records of the document, and the elements of its lists.
enum class Record { kManifest, kMedia, kSchedule, kItem, kDay };

struct Field {
  std::string_view key;
  Slot slot;
};

// Each record's keys in the order in which they are checked: when several
// values have the wrong type, the first in this order (then in list order)
// is the one reported, wherever it stands in the document.
constexpr Field kManifestFields[] = {
    {"version", Slot::kInt},       {"generated_at", Slot::kStr},
    {"device_id", Slot::kStr},     {"timezone", Slot::kStr},
    {"media", Slot::kMediaList},   {"schedules", Slot::kScheduleList},
    {"fallback", Slot::kItemList}, {"fallback_playlist_id", Slot::kOptStr},
};
constexpr Field kMediaFields[] = {
    {"ad_id", Slot::kStr},  {"url", Slot::kStr},
    {"sha256", Slot::kStr}, {"size_bytes", Slot::kInt},
    {"type", Slot::kStr},   {"duration_ms", Slot::kOptInt},
};
constexpr Field kScheduleFields[] = {
    {"schedule_id", Slot::kStr}, {"playlist_id", Slot::kOptStr},
    {"priority", Slot::kInt},    {"start_date", Slot::kStr},
    {"end_date", Slot::kStr},    {"days_of_week", Slot::kDayList},
    {"start_time", Slot::kStr},  {"end_time", Slot::kStr},
    {"items", Slot::kItemList},
};
constexpr Field kItemFields[] = {{"ad_id", Slot::kStr},
                                 {"duration_ms", Slot::kInt},
                                 {"weight", Slot::kOptInt}};

std::span<const Field> FieldsOf(Record r) {
  switch (r) {
    case Record::kManifest:
      return kManifestFields;
    case Record::kMedia:
      return kMediaFields;
    case Record::kSchedule:
      return kScheduleFields;
    case Record::kItem:
      return kItemFields;
    case Record::kDay:
      break;
  }
  return {};
}

// The member of a record that field number f fills.
void* MemberOf(Record r, void* record, int f) {
  switch (r) {
    case Record::kManifest: {
      auto* m = static_cast<rawManifest*>(record);
      void* members[] = {&m->version,   &m->generated_at,
                         &m->device_id, &m->timezone,
                         &m->media,     &m->schedules,
                         &m->fallback,  &m->fallback_playlist_id};
      return members[f];
    }
    case Record::kMedia: {
      auto* m = static_cast<rawMedia*>(record);
      void* members[] = {&m->ad_id,      &m->url,  &m->sha256,
                         &m->size_bytes, &m->type, &m->duration_ms};
      return members[f];
    }
    case Record::kSchedule: {
      auto* s = static_cast<rawSchedule*>(record);
      void* members[] = {&s->schedule_id, &s->playlist_id, &s->priority,
                         &s->start_date,  &s->end_date,    &s->days_of_week,
                         &s->start_time,  &s->end_time,    &s->items};
      return members[f];
    }
    case Record::kItem: {
      auto* item = static_cast<rawItem*>(record);
      void* members[] = {&item->ad_id, &item->duration_ms, &item->weight};
      return members[f];
    }
    case Record::kDay:
      break;
  }
  return nullptr;
}

// Puts a member back as if its key had never been met.
void Reset(Slot slot, void* member) {
  switch (slot) {
    case Slot::kInt:
      *static_cast<std::int64_t*>(member) = 0;
      break;
    case Slot::kOptInt:
      static_cast<std::optional<std::int64_t>*>(member)->reset();
      break;
    case Slot::kStr:
      *static_cast<std::string_view*>(member) = {};
      break;
    case Slot::kOptStr:
      static_cast<std::optional<std::string_view>*>(member)->reset();
      break;
    case Slot::kMediaList:
      static_cast<std::vector<rawMedia>*>(member)->clear();
      break;
    case Slot::kScheduleList:
      static_cast<std::vector<rawSchedule>*>(member)->clear();
      break;
    case Slot::kItemList:
      static_cast<std::vector<rawItem>*>(member)->clear();
      break;
    case Slot::kDayList:
      static_cast<std::vector<std::int64_t>*>(member)->clear();
      break;
  }
}

// Decodes the document in one pass of the parser, straight into rawManifest,
// with the rules of a decoder that would walk a parsed tree: absent keys and
// nulls leave a field as it was (a null element of a list decodes as an
// empty record, or 0); keys that no record names are ignored; of a key given
// twice in one object the later value counts; and of several values of the
// wrong type, the one reported is the first in the records' key order
// (kManifestFields ...) and list order, wherever it stands in the text.
//
// A handler of json::basic_parser. Texts are views into the document, or,
// for those with escapes, into copies the handler keeps.
class Decoder {
 public:
  // Limits as the parser that builds trees has them, so that the same
  // documents fail with the same messages.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit Decoder(std::string_view document) : document_(document) {
    frames_.reserve(8);
    frames_.push_back(Frame{.type = Frame::kDocument, .where = {}});
  }

  const rawManifest& raw() const { return raw_; }

  // The message of the first failure in key order, if any.
  std::optional<std::string> Failure() const {
    const auto first = std::min_element(
        failures_.begin(), failures_.end(),
        [](const Failed& a, const Failed& b) { return a.rank < b.rank; });
    if (first == failures_.end()) return std::nullopt;
    return first->message;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    return Value(Kind::kObject);
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return End(); }
  bool on_array_begin(boost::system::error_code&) {
    return Value(Kind::kArray);
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return End(); }
  bool on_key_part(json::string_view s, std::size_t,
                   boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) key = key_.append(key);
    Key(key);
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t,
                      boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
    text_view_ = Keep(std::string_view(s.data(), s.size()));
    return Value(Kind::kString);
  }
  bool on_number_part(json::string_view, boost::system::error_code&) {
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, boost::system::error_code&) {
    int_ = i;
    return Value(Kind::kInt64);
  }
  bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) {
    return Value(Kind::kUint64);
  }
  bool on_double(double, json::string_view, boost::system::error_code&) {
    return Value(Kind::kDouble);
  }
  bool on_bool(bool, boost::system::error_code&) { return Value(Kind::kBool); }
  bool on_null(boost::system::error_code&) { return Value(Kind::kNull); }
  bool on_comment_part(json::string_view, boost::system::error_code&) {
    return true;
  }
  bool on_comment(json::string_view, boost::system::error_code&) {
    return true;
  }

 private:
  // Where a value stands in the enclosing object or list.
  struct Where {
    bool set = false;       // false for the document itself
    std::string_view key;   // a record's key; empty for a list element
    std::size_t order = 0;  // the key's number in key order, or the index
  };

  // One open object or array.
  struct Frame {
    enum Type { kDocument, kRecord, kList, kSkip } type;
    Record record = Record::kManifest;  // the record, or the list's elements
    void* target = nullptr;             // the record, or the vector
    int field = -1;                     // a record's current key; -1 unknown
    std::uint32_t seen = 0;             // a record's keys met so far
    std::size_t count = 0;              // a list's elements so far
    Where where;                        // where the frame's value stands
  };

  // A value of the wrong type, with its place in key and list order.
  struct Failed {
    std::vector<std::size_t> rank;
    std::string message;
  };

  std::string_view Keep(std::string_view s) {
    const auto at = reinterpret_cast<std::uintptr_t>(s.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(document_.data());
    if (text_.empty() && at >= begin &&
        at + s.size() <= begin + document_.size()) {
      return s;  // the text as it stands in the document: no escapes
    }
    text_.append(s);
    owned_.push_back(std::move(text_));
    text_.clear();
    return owned_.back();
  }

  void Key(std::string_view key) {
    Frame& top = frames_.back();
    if (top.type != Frame::kRecord) return;
    const std::span<const Field> fields = FieldsOf(top.record);
    top.field = -1;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].key != key) continue;
      top.field = static_cast<int>(f);
      if (top.seen & (1u << f)) {
        // The later value counts: forget the earlier one and its failures.
        Reset(fields[f].slot, MemberOf(top.record, top.target, top.field));
        std::vector<std::size_t> prefix =
            Rank(Where{.set = true, .key = {}, .order = f});
        std::erase_if(failures_, [&](const Failed& failed) {
          return failed.rank.size() >= prefix.size() &&
                 std::equal(prefix.begin(), prefix.end(), failed.rank.begin());
        });
      }
      top.seen |= 1u << f;
      return;
    }
  }

  bool End() {
    frames_.pop_back();
    if (frames_.back().type == Frame::kList) ++frames_.back().count;
    return true;
  }

  // Opens a frame for the value when it is an object or an array.
  void Enter(Kind kind, Frame::Type type, Record record, void* target,
             Where where) {
    if (kind != Kind::kObject && kind != Kind::kArray) return;
    frames_.push_back(Frame{
        .type = type, .record = record, .target = target, .where = where});
  }

  void Skip(Kind kind) {
    Enter(kind, Frame::kSkip, Record::kManifest, nullptr, {});
  }

  bool Value(Kind kind) {
    Frame& top = frames_.back();
    switch (top.type) {
      case Frame::kDocument:
        if (kind == Kind::kObject) {
          Enter(kind, Frame::kRecord, Record::kManifest, &raw_, {});
        } else if (kind != Kind::kNull) {
          Fail({}, "an object", kind);
          Skip(kind);
        }
        return true;
      case Frame::kSkip:
        Skip(kind);
        return true;
      case Frame::kRecord:
        if (top.field < 0) {
          Skip(kind);
        } else {
          const std::size_t f = static_cast<std::size_t>(top.field);
          const Field& field = FieldsOf(top.record)[f];
          Member(field.slot, MemberOf(top.record, top.target, top.field), kind,
                 Where{.set = true, .key = field.key, .order = f});
        }
        return true;
      case Frame::kList:
        Element(top, kind);
        return true;
    }
    return true;
  }

  void Member(Slot slot, void* member, Kind kind, Where where) {
    if (kind == Kind::kNull) return;  // the member stays as it is
    switch (slot) {
      case Slot::kInt:
        if (kind != Kind::kInt64) return Mismatch(where, "an integer", kind);
        *static_cast<std::int64_t*>(member) = int_;
        return;
      case Slot::kOptInt:
        if (kind != Kind::kInt64) return Mismatch(where, "an integer", kind);
        static_cast<std::optional<std::int64_t>*>(member)->emplace(int_);
        return;
      case Slot::kStr:
        if (kind != Kind::kString) return Mismatch(where, "a string", kind);
        *static_cast<std::string_view*>(member) = text_view_;
        return;
      case Slot::kOptStr:
        if (kind != Kind::kString) return Mismatch(where, "a string", kind);
        static_cast<std::optional<std::string_view>*>(member)->emplace(
            text_view_);
        return;
      case Slot::kMediaList:
        return List(kind, Record::kMedia, member, where);
      case Slot::kScheduleList:
        return List(kind, Record::kSchedule, member, where);
      case Slot::kItemList:
        return List(kind, Record::kItem, member, where);
      case Slot::kDayList:
        return List(kind, Record::kDay, member, where);
    }
  }

  void List(Kind kind, Record elements, void* list, Where where) {
    if (kind != Kind::kArray) return Mismatch(where, "an array", kind);
    Enter(kind, Frame::kList, elements, list, where);
  }

  // Opening a frame may move `list`: it is not used after that.
  void Element(Frame& list, Kind kind) {
    const Where where{.set = true, .key = {}, .order = list.count};
    // A container counts once it ends (End); anything else now.
    if (kind != Kind::kObject && kind != Kind::kArray) ++list.count;
    if (list.record == Record::kDay) {
      auto* days = static_cast<std::vector<std::int64_t>*>(list.target);
      if (kind == Kind::kInt64) {
        days->push_back(int_);
      } else if (kind == Kind::kNull) {
        days->push_back(0);
      } else {
        days->push_back(0);
        Mismatch(where, "an integer", kind);
      }
    } else {
      void* record = AppendElement(list.record, list.target);
      if (kind == Kind::kObject) {
        Enter(kind, Frame::kRecord, list.record, record, where);
      } else if (kind != Kind::kNull) {
        Mismatch(where, "an object", kind);
      }
    }
  }

  static void* AppendElement(Record r, void* list) {
    switch (r) {
      case Record::kMedia:
        return &static_cast<std::vector<rawMedia>*>(list)->emplace_back();
      case Record::kSchedule:
        return &static_cast<std::vector<rawSchedule>*>(list)->emplace_back();
      case Record::kItem:
        return &static_cast<std::vector<rawItem>*>(list)->emplace_back();
      case Record::kManifest:
      case Record::kDay:
        break;
    }
    return nullptr;
  }

  // A value of the wrong type: noted, and read past when it is a container.
  void Mismatch(Where where, std::string_view expected, Kind got) {
    Fail(where, expected, got);
    Skip(got);
  }

  void Fail(Where where, std::string_view expected, Kind got) {
    std::string at;
    for (const Frame& f : frames_) AppendPath(at, f.where);
    AppendPath(at, where);
    if (at.empty()) at = "document";
    at += ": expected ";
    at.append(expected);
    at += ", got ";
    at += KindName(got);
    if (got == Kind::kDouble) at += " with a fraction or exponent";
    if (got == Kind::kUint64) at += " out of range";
    failures_.push_back(Failed{.rank = Rank(where), .message = std::move(at)});
  }

  // "schedules[2].items[0].weight"
  static void AppendPath(std::string& path, const Where& where) {
    if (!where.set) return;
    if (!where.key.empty()) {
      if (!path.empty()) path += '.';
      path.append(where.key);
    } else {
      path += '[' + std::to_string(where.order) + ']';
    }
  }

  // The place of a value inside the open frames in key and list order.
  std::vector<std::size_t> Rank(const Where& where) const {
    std::vector<std::size_t> rank;
    for (const Frame& f : frames_) {
      if (f.where.set) rank.push_back(f.where.order);
    }
    if (where.set) rank.push_back(where.order);
    return rank;
  }

  const std::string_view document_;
  rawManifest raw_;
  std::vector<Frame> frames_;  // the document, then the open values
  std::vector<Failed> failures_;
  std::string key_;                // a key given in parts
  std::string text_;               // a text given in parts
  std::deque<std::string> owned_;  // texts that are not views of the document
  std::string_view text_view_;     // the current string value
  std::int64_t int_ = 0;           // the current integer value
};

// Decodes the bytes into the decoder's raw records; on failure, the
// parser's or the decoder's message.
std::optional<std::string> decodeRaw(std::string_view document,
                                     json::basic_parser<Decoder>& parser) {
  boost::system::error_code ec;
  std::size_t used =
      parser.write_some(false, document.data(), document.size(), ec);
  if (!ec && used < document.size()) ec = json::error::extra_data;
  if (ec) return ec.message() + " at offset " + std::to_string(used);
  return parser.handler().Failure();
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
  json::basic_parser<Decoder> parser(json::parse_options(), document);
  if (auto err = decodeRaw(document, parser)) {
    return errf("manifest is not valid JSON: ", *err);
  }
  const rawManifest& raw = parser.handler().raw();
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
