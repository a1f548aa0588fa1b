// The request a handler receives and the response it returns. Handlers never
// touch sockets: the session reads the request, runs the handler on a worker
// thread and writes the response it gets back.
#ifndef CORVELLE_HTTP_MESSAGE_H_
#define CORVELLE_HTTP_MESSAGE_H_

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace corvelle::http {

namespace beast_http = boost::beast::http;

// The request body as a stream. Reading blocks the calling worker until bytes
// arrive; the connection itself is read asynchronously. Not safe for
// concurrent use.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to out.size() bytes; 0 means the body has ended. Fails when the
  // client breaks off or sends a malformed body, or when the request's stop
  // token fires (cancellation error).
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
};

// Reads the whole body when it is at most limit bytes; a longer body fails
// with "http: request body too large" and the rest stays unread.
Result<std::string> ReadAll(BodyReader& body, std::size_t limit);

struct Request {
  beast_http::verb method = beast_http::verb::get;
  std::string method_text;   // as sent, e.g. "GET"
  std::string target;        // the request target as sent
  std::string path;          // percent-decoded path
  std::string raw_query;     // without the "?"
  beast_http::fields headers;
  std::map<std::string, std::string, std::less<>> params;  // route wildcards
  std::stop_token stop;      // fires when the server gives up on the request
  BodyReader* body = nullptr;

  // The first value of a header, or "" when absent.
  std::string_view Header(std::string_view name) const;
  // The first value of a query parameter, percent-decoded; absent when the
  // parameter is not there.
  std::optional<std::string> Query(std::string_view name) const;
  // The value of a route wildcard such as {id}; "" when the route has none.
  std::string_view PathValue(std::string_view name) const;
  bool IsHead() const { return method == beast_http::verb::head; }
};

// An open file shared by the pieces of one or more responses; closed when the
// last user lets go.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// A run of bytes of an open file, sent with sendfile.
struct FileRegion {
  std::shared_ptr<const File> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One piece of a response body: owned text, text with static lifetime (the
// embedded files), or a region of a file.
using BodyPiece = std::variant<std::string, std::string_view, FileRegion>;

struct Response {
  unsigned status = 200;
  beast_http::fields headers;
  std::vector<BodyPiece> body;  // written in order; Content-Length is their sum

  void Set(std::string_view name, std::string_view value) {
    headers.set(name, value);
  }
  void Erase(std::string_view name) { headers.erase(name); }
  std::string_view Get(std::string_view name) const;
  std::uint64_t BodySize() const;
};

// "404 page not found" as plain text: the answer for every path that no route
// takes.
Response NotFound();
// A plain-text error answer: the message and a line feed, status as given.
Response PlainError(unsigned status, std::string_view message);

}  // namespace corvelle::http

#endif  // CORVELLE_HTTP_MESSAGE_H_
