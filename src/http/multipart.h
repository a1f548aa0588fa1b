// multipart/form-data read as a stream: the boundary from the request's
// Content-Type, then the parts in order, each with its headers and its
// content read like a body. Memory stays bounded whatever the size of the
// parts: one fixed buffer per reader.
#ifndef CORVELLE_HTTP_MULTIPART_H_
#define CORVELLE_HTTP_MULTIPART_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/message.h"

namespace corvelle::http {

// The boundary of a "multipart/form-data" Content-Type (type and parameter
// names compared without regard to case). Fails with
//   "multipart: the request is not multipart/form-data"
//   "multipart: malformed Content-Type parameters" (a repeated parameter, an
//       unclosed quote)
//   "multipart: no boundary in the Content-Type"
//   "multipart: invalid boundary in the Content-Type" (not 1 to 70 characters
//       of letters, digits, '()+_,-./:=? and blanks, or ending in a blank)
Result<std::string> FormDataBoundary(std::string_view content_type);

// The headers of one part.
struct PartHeader {
  std::string name;                     // Content-Disposition "name"; "" when absent
  std::optional<std::string> filename;  // Content-Disposition "filename" (or
                                        // "filename*"), as sent: folders included
  std::string content_type;             // the part's Content-Type; "" when absent
  beast_http::fields headers;           // every header of the part
};

// Reads the parts of a multipart body one after the other. Not safe for
// concurrent use. As a BodyReader it reads the content of the current part.
//
// Failures, all of them final (the reader is done afterwards):
//   "multipart: the body does not contain the boundary"  (no first boundary)
//   "multipart: the body ends before the closing boundary" (truncated body)
//   "multipart: malformed boundary line"
//   "multipart: malformed part header" / "multipart: part headers too large"
// and the underlying body's own errors (client gone, cancellation).
class MultipartReader : public BodyReader {
 public:
  MultipartReader(BodyReader& body, std::string boundary);

  // Moves to the next part, skipping what is left of the current one (and
  // the preamble before the first). An empty optional after the closing
  // boundary; the epilogue after it is not read.
  Result<std::optional<PartHeader>> NextPart();

  // Reads the current part's content: up to out.size() bytes, 0 at its end
  // (and before the first part and after the last).
  Result<std::size_t> Read(std::span<char> out) override;

 private:
  enum class State { kContent, kBoundary, kDone, kFailed };

  // The length of content known to precede the next delimiter from begin_,
  // reading more when none is known; at_delimiter_ tells whether the
  // delimiter starts right after it.
  Result<std::size_t> ContentAhead();
  // Reads more of the body behind what is buffered; false at its end.
  Result<bool> Fill();
  // Makes at least n bytes available from begin_; false at the end of body.
  Result<bool> Need(std::size_t n);
  Result<std::optional<PartHeader>> ReadBoundaryAndHeaders();
  Error Fail(Error err);
  Error Truncated();

  BodyReader& body_;
  const std::string delimiter_;  // CRLF "--" boundary
  std::vector<char> buffer_;     // fixed size
  std::size_t begin_ = 0;        // unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  bool body_ended_ = false;
  std::size_t known_content_ = 0;  // bytes from begin_ that are content
  bool at_delimiter_ = false;      // a delimiter starts at begin_ + known_content_
  bool seen_boundary_ = false;
  State state_ = State::kContent;  // the preamble is skipped like content
  std::optional<Error> error_;
};

}  // namespace corvelle::http

#endif  // CORVELLE_HTTP_MULTIPART_H_
