/*
 * Turns values into JSON answers: writeJSON encodes a value and passes it to writeEncodedJSON,
 * which sets the status and content type; writeError builds the three-key error object and goes
 * through writeJSON.
 */
#include "http/json_writer.h"

#include <boost/json/object.hpp>

#include "base/json.h"

namespace corvelle::http {

Response writeJSON(unsigned status, const boost::json::value& value) {
  return writeEncodedJSON(status, json::Encode(value));
}

Response writeEncodedJSON(unsigned status, std::string encoded) {
  Response w;
  w.status = status;
  w.Set("Content-Type", "application/json");
  // The line feed is part of the body piece, so it counts toward the body's length.
  encoded += '\n';
  w.body.emplace_back(std::move(encoded));
  return w;
}

Response writeError(unsigned status, std::string_view code, std::string_view title,
                    std::string_view detail) {
  boost::json::object body;
  body["code"] = code;
  body["title"] = title;
  body["detail"] = detail;
  return writeJSON(status, body);
}

}  // namespace corvelle::http
