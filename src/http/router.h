// The route table: method and path patterns with one-segment wildcards such
// as {id}. The most specific matching pattern wins whatever the order of
// registration; GET routes also answer HEAD; a request that no route takes
// (also a known path under another method) goes to the fallback handler.
#ifndef CORVELLE_HTTP_ROUTER_H_
#define CORVELLE_HTTP_ROUTER_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace corvelle::http {

using Handler = std::function<Response(Request&)>;

// Immutable once built; safe for concurrent use.
class Router {
 public:
  // pattern: "/api/ads/{id}"; every segment is a literal or a wildcard that
  // matches exactly one non-empty segment.
  void Handle(beast_http::verb method, std::string_view pattern, Handler handler);
  void Fallback(Handler handler) { fallback_ = std::move(handler); }

  // Routes a request whose path is already clean; fills request.params.
  Response Serve(Request& request) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    beast_http::verb method;
    std::vector<Segment> segments;
    Handler handler;
  };
  const Route* Match(const Request& request, const std::vector<std::string>& parts) const;

  std::vector<Route> routes_;
  Handler fallback_;
};

// The segments of a rooted path ("/a/b/" gives "a", "b", "").
std::vector<std::string> PathSegments(std::string_view path);

// The cleaned form of a request path: rooted, "." and ".." resolved, repeated
// slashes collapsed, a trailing slash kept.
std::string CleanRequestPath(std::string_view path);

}  // namespace corvelle::http

#endif  // CORVELLE_HTTP_ROUTER_H_
