// JSON answers of the API: writeJSON for every JSON answer, writeError with
// the errorBody shape {"code","title","detail"} for every JSON error answer.
#ifndef CORVELLE_HTTP_JSON_WRITER_H_
#define CORVELLE_HTTP_JSON_WRITER_H_

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "http/message.h"

namespace corvelle::http {

// The body of every error answer; all three keys are always written.
struct errorBody {
  std::string Code;
  std::string Title;
  std::string Detail;
};

// An answer with "Content-Type: application/json", the status, and the value
// as compact JSON followed by one line feed (see base/json.h for the
// encoding: objects keep the order they were built in; build key-value maps
// with json::SortedObject).
Response writeJSON(unsigned status, const boost::json::value& value);

// The same answer for a value already encoded by the rules of base/json.h,
// for answers too long to build as a JSON tree first.
Response writeEncodedJSON(unsigned status, std::string encoded);

// writeJSON of an errorBody.
Response writeError(unsigned status, std::string_view code, std::string_view title,
                    std::string_view detail = {});

}  // namespace corvelle::http

#endif  // CORVELLE_HTTP_JSON_WRITER_H_
