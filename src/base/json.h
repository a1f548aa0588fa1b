// JSON encoding shared by every writer of JSON: compact output, object keys in
// the order the value holds them, and the string escapes that keep a document
// safe to embed in HTML: "<", ">" and "&" as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, and each byte of invalid UTF-8 written as U+FFFD.
#ifndef CORVELLE_BASE_JSON_H_
#define CORVELLE_BASE_JSON_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace corvelle::json {

// Appends the compact encoding of the value to out. Never fails: every
// boost::json value has an encoding (non-finite doubles are written as null).
void Encode(const boost::json::value& value, std::string& out);
std::string Encode(const boost::json::value& value);

// Appends one string literal, quotes included, with the escapes above.
void EncodeString(std::string_view text, std::string& out);

// Builds an object whose keys are in ascending byte order, the way a
// key-value map is written (records keep their declared order instead).
boost::json::object SortedObject(
    std::vector<std::pair<std::string, boost::json::value>> entries);

}  // namespace corvelle::json

#endif  // CORVELLE_BASE_JSON_H_
