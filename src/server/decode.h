// Reading JSON request bodies the same way in every handler: the size limit
// applied before decoding, only the first JSON value decoded, and typed
// fields whose wrong JSON types fail with a message naming the key.
#ifndef CORVELLE_SERVER_DECODE_H_
#define CORVELLE_SERVER_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/result.h"
#include "http/message.h"

namespace corvelle::server {

// Reads at most `limit` bytes of the body, then decodes its first JSON value
// (whatever follows it is ignored). The value must be an object; null counts
// as an empty one. Fails with "http: request body too large", "json: the
// body is empty", the parser's message with its offset, "json: the body must
// be a JSON object", or the body's own read error.
Result<boost::json::object> DecodeBody(http::Request& r, std::size_t limit);
// The decoding step of DecodeBody over bytes already read.
Result<boost::json::object> DecodeObject(std::string_view text);

// Typed reads of the fields of a decoded object. A missing key or null gives
// the zero value; a value of another JSON type gives the zero value and
// records a failure such as `json: "priority" must be an integer` (the first
// one is kept). Read every field, then check error() once. Not safe for
// concurrent use; it must not outlive the object it reads.
class Fields {
 public:
  // `path` prefixes the keys in messages, e.g. "items[2]".
  explicit Fields(const boost::json::object& object, std::string path = "");

  std::string String(std::string_view key);
  // Whole numbers only: fractions, exponents and values beyond 64 bits fail.
  std::int64_t Int(std::string_view key);
  std::optional<bool> Bool(std::string_view key);
  // Null elements read as 0.
  std::vector<std::int64_t> IntArray(std::string_view key);
  // The elements of an array of objects; null elements read as empty
  // objects. The pointers live as long as the decoded object.
  std::vector<const boost::json::object*> ObjectArray(std::string_view key);

  // Keeps the failure of the fields of a nested object, if this has none.
  void Take(const Fields& nested);
  const std::optional<Error>& error() const { return error_; }

 private:
  const boost::json::value* Find(std::string_view key) const;
  std::string Name(std::string_view key) const;
  void Fail(std::string_view key, std::string_view what);

  const boost::json::object& object_;
  const std::string path_;
  std::optional<Error> error_;
};

// The text without white space at either end, white space as Unicode
// defines it (blanks, line breaks, no-break and other spaces).
std::string_view TrimSpace(std::string_view s);

}  // namespace corvelle::server

#endif  // CORVELLE_SERVER_DECODE_H_
