/*
 * Decodes JSON request bodies into objects and reads typed fields from them. DecodeBody reads the
 * body up to a limit and passes the text to DecodeObject, which parses only the first JSON value
 * and requires an object. Fields then reads keys one at a time. A wrong type records a failure
 * through Fail, which keeps only the first one, and Name builds the key's path for the message.
 * Take lets an outer Fields adopt a nested one's failure.
 */
#include "server/decode.h"

#include <boost/json/stream_parser.hpp>

namespace corvelle::server {
namespace {

const boost::json::object& EmptyObject() {
  // Allocated once and never deleted, so the pointers ObjectArray hands out for null elements stay
  // valid for as long as the program runs.
  static const boost::json::object* empty = new boost::json::object();
  return *empty;
}

// The length of the white-space character that starts (or, with `back`,
// ends) s; 0 when it does not start (end) with one.
std::size_t SpaceAt(std::string_view s, bool back) {
  if (s.empty()) return 0;
  const unsigned char c = back ? s.back() : s.front();
  // ASCII white space: the space, and tab through carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    // Multi-byte sequences match only as whole byte strings, and their full length is returned so
    // the caller removes the entire character.
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

// Strips one character at a time until SpaceAt finds none, so "\t a \n" gives "a". The result
// views the caller's bytes and must not outlive them.
std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAt(s, false)) s.remove_prefix(n);
  while (std::size_t n = SpaceAt(s, true)) s.remove_suffix(n);
  return s;
}

Result<boost::json::object> DecodeBody(http::Request& r, std::size_t limit) {
  // A request with no body decodes like an empty one and fails with "json: the body is empty".
  if (r.body == nullptr) return DecodeObject("");
  auto text = http::ReadAll(*r.body, limit);
  if (!text) return text.error();
  return DecodeObject(*text);
}

Result<boost::json::object> DecodeObject(std::string_view text) {
  // Only ASCII white space counts here, so a body of nothing but blanks is reported as empty.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error("json: the body is empty");
  }
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops at the end of the first value; the rest is not read.
  const std::size_t used = parser.write_some(text.data(), text.size(), ec);
  // An incomplete value such as "{" is not done after write_some, and finish then reports the
  // truncation.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    return Error("json: " + ec.message() + " at offset " + std::to_string(used));
  }
  boost::json::value value = parser.release();
  // A body of JSON null reads as an empty object, so every field reads as missing.
  if (value.is_null()) return boost::json::object();
  if (!value.is_object()) return Error("json: the body must be a JSON object");
  return std::move(value.as_object());
}

Fields::Fields(const boost::json::object& object, std::string path)
    : object_(object), path_(std::move(path)) {}

const boost::json::value* Fields::Find(std::string_view key) const {
  const boost::json::value* v = object_.if_contains(key);
  // Null counts as missing, so typed readers give the zero value without recording a failure.
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

std::string Fields::Name(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  // Index keys join without a dot: path "items" with "[3]" gives "items[3]", while "ad_id" under
  // "items[2]" gives "items[2].ad_id".
  if (!key.empty() && key.front() == '[') return path_ + std::string(key);
  return path_ + "." + std::string(key);
}

void Fields::Fail(std::string_view key, std::string_view what) {
  if (!error_) error_ = Error("json: \"" + Name(key) + "\" " + std::string(what));
}

void Fields::Take(const Fields& nested) {
  // This object's own earlier failure takes precedence over the nested one.
  if (!error_ && nested.error_) error_ = nested.error_;
}

std::string Fields::String(std::string_view key) {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return "";
  if (!v->is_string()) {
    Fail(key, "must be a string");
    return "";
  }
  return std::string(v->as_string());
}

namespace {

// A whole number within 64 bits, as the parser gives it.
std::optional<std::int64_t> AsInt(const boost::json::value& v) {
  if (v.is_int64()) return v.as_int64();
  return std::nullopt;  // uint64 beyond int64, fractions, exponents, other types
}

}  // namespace

std::int64_t Fields::Int(std::string_view key) {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return 0;
  if (auto n = AsInt(*v)) return *n;
  Fail(key, "must be an integer");
  return 0;
}

std::optional<bool> Fields::Bool(std::string_view key) {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_bool()) {
    Fail(key, "must be true or false");
    return std::nullopt;
  }
  return v->as_bool();
}

std::vector<std::int64_t> Fields::IntArray(std::string_view key) {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return {};
  if (!v->is_array()) {
    Fail(key, "must be an array of integers");
    return {};
  }
  std::vector<std::int64_t> out;
  const boost::json::array& array = v->as_array();
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (array[i].is_null()) {
      // A null day becomes 0, which handleCreateSchedule then drops as outside 1 to 7.
      out.push_back(0);
    } else if (auto n = AsInt(array[i])) {
      out.push_back(*n);
    } else {
      Fail(std::string(key) + "[" + std::to_string(i) + "]",
           "must be an integer");
      // One bad element discards the whole array; the message names it, e.g. "days_of_week[2]".
      return {};
    }
  }
  return out;
}

std::vector<const boost::json::object*> Fields::ObjectArray(std::string_view key) {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return {};
  if (!v->is_array()) {
    Fail(key, "must be an array of objects");
    return {};
  }
  std::vector<const boost::json::object*> out;
  const boost::json::array& array = v->as_array();
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (array[i].is_null()) {
      // The fields of a null element read as zero, so handleSetPlaylistItems gives it the default
      // duration and a weight of 1.
      out.push_back(&EmptyObject());
    } else if (array[i].is_object()) {
      out.push_back(&array[i].as_object());
    } else {
      Fail(std::string(key) + "[" + std::to_string(i) + "]", "must be an object");
      return {};
    }
  }
  return out;
}

}  // namespace corvelle::server
