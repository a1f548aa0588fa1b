// Serving a stored representation with byte ranges and conditional requests
// as HTTP defines them (RFC 9110): Last-Modified, Accept-Ranges, a single
// range as 206, several as 206 multipart/byteranges, unsatisfiable ranges as
// 416, and If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since
// and If-Range.
#ifndef CORVELLE_HTTP_SERVE_CONTENT_H_
#define CORVELLE_HTTP_SERVE_CONTENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "http/message.h"

namespace corvelle::http {

// Where the bytes are: in memory that lives as long as the process (the
// embedded files), or in an open file.
struct ContentSource {
  std::uint64_t size = 0;
  std::optional<SystemTime> modified;  // absent: no Last-Modified, no date checks
  std::string_view memory;
  std::shared_ptr<const File> file;
};

// Answers the request from the content. `headers` carries what the caller
// has chosen already (Content-Type, Cache-Control, ETag); they are kept
// except where the answer's status requires otherwise (304 drops the entity
// headers; 416 is a plain-text error).
Response ServeContent(const Request& request, Response headers, const ContentSource& content);

// Opens the file at path and answers with ServeContent: size and
// modification time come from the open file, the bytes are sent from it with
// sendfile, and it is closed once the answer is written. A file that cannot
// be opened, or is not a regular file, gives NotFound(); a failure to read
// the open file's size and time is returned for the caller to answer.
Result<Response> ServeFile(const Request& request, Response headers, const std::string& path);

// One byte range, already resolved against the size.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Parses a Range header against the content's size. An empty header gives no
// ranges. Returns an error "invalid range" for a malformed header and
// "invalid range: failed to overlap" when no range is satisfiable.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::uint64_t size);

// HTTP dates: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") is written; it and
// the two obsolete forms are read.
std::string FormatHTTPDate(SystemTime t);
std::optional<SystemTime> ParseHTTPDate(std::string_view text);

}  // namespace corvelle::http

#endif  // CORVELLE_HTTP_SERVE_CONTENT_H_
