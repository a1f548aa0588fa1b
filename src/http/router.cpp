/*
 * Route patterns and request paths are split into segments the same way, so a route can match a
 * path only when both have the same count. Match compares them segment by segment and keeps the
 * most specific match. Serve copies each wildcard's part into request.params under the wildcard's
 * name before calling the handler, and uses the fallback, or NotFound() when none is set, if no
 * route matches.
 */
#include "http/router.h"

#include "base/path.h"

namespace corvelle::http {

void Router::Handle(beast_http::verb method, std::string_view pattern, Handler handler) {
  Route route{method, {}, std::move(handler)};
  std::size_t i = 1;  // skip the leading "/"
  // The loop runs while i <= size, so a trailing slash yields a final empty segment: "/" gives one
  // empty literal and "/a/" gives "a" and "". This must stay in step with PathSegments, or such
  // routes never match.
  while (i <= pattern.size()) {
    std::size_t j = pattern.find('/', i);
    if (j == std::string_view::npos) j = pattern.size();
    std::string_view seg = pattern.substr(i, j - i);
    // A wildcard needs at least one name character, so "{}" stays the literal text "{}".
    const bool wildcard = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
    route.segments.push_back(
        {std::string(wildcard ? seg.substr(1, seg.size() - 2) : seg), wildcard});
    i = j + 1;
  }
  routes_.push_back(std::move(route));
}

const Router::Route* Router::Match(const Request& request,
                                   const std::vector<std::string>& parts) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    const bool method_ok =
        route.method == request.method ||
        (route.method == beast_http::verb::get && request.method == beast_http::verb::head);
    if (!method_ok || route.segments.size() != parts.size()) continue;
    bool ok = true;
    for (std::size_t k = 0; k < parts.size() && ok; ++k) {
      const Segment& s = route.segments[k];
      // A wildcard takes any non-empty part, so the path "/ads/" (parts "ads" and "") does not
      // match "/ads/{id}".
      ok = s.wildcard ? !parts[k].empty() : s.text == parts[k];
    }
    if (!ok) continue;
    // Of two matching patterns of the same length, the one with a literal
    // where the other has a wildcard (first difference from the left) is the
    // more specific.
    if (best != nullptr) {
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const bool a = route.segments[k].wildcard, b = best->segments[k].wildcard;
        if (a != b) {
          // Only a literal at the first difference replaces the current best: "/ads/new" beats
          // "/ads/{id}" in either order of registration. Identical layouts keep the route
          // registered first.
          if (!a) best = &route;
          break;
        }
      }
    } else {
      best = &route;
    }
  }
  return best;
}

Response Router::Serve(Request& request) const {
  const std::vector<std::string> parts = PathSegments(request.path);
  if (const Route* route = Match(request, parts)) {
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (route->segments[k].wildcard) request.params[route->segments[k].text] = parts[k];
    }
    return route->handler(request);
  }
  return fallback_ ? fallback_(request) : NotFound();
}

std::vector<std::string> PathSegments(std::string_view path) {
  std::vector<std::string> parts;
  if (path.empty() || path.front() != '/') return parts;
  std::size_t i = 1;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  rooted.reserve(p.size() + 1);
  if (p.front() != '/') rooted.push_back('/');
  rooted.append(p);
  std::string cleaned = path::Clean(rooted);
  // Restores the input's trailing slash unless the result is the root itself, which already ends
  // in one.
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

}  // namespace corvelle::http
