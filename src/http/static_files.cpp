/*
 * Serves files from an embedded list. The request path is cleaned and looked up without its
 * leading slash, with "/" standing for index.html. A found file is answered from memory by
 * ServeContent, with a type chosen by extension. Redirects keep the query string and use relative
 * locations.
 */
#include "http/static_files.h"

#include "base/path.h"
#include "http/serve_content.h"

namespace corvelle::http {
namespace {

// The Location is relative, so "./" from "/docs/index.html" leads the client to "/docs/".
Response LocalRedirect(const Request& r, std::string target) {
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  Response w;
  w.status = 301;
  w.Set("Location", target);
  return w;
}

}  // namespace

std::string_view StaticContentType(std::string_view name) {
  const auto dot = name.rfind('.');
  // Only the last dot counts, so "app.min.js" gives ".js", and a name with no dot gets
  // octet-stream.
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

Handler StaticFiles(std::span<const embed::File> files) {
  return [files](Request& r) -> Response {
    if (r.path.ends_with("/index.html")) return LocalRedirect(r, "./");
    // A path without a leading slash is rooted before cleaning, so the lookup name is everything
    // after the first character.
    std::string name = path::Clean(r.path.empty() || r.path.front() != '/' ? "/" + r.path : r.path);
    if (name == "/") name = "/index.html";
    const std::string_view file_name = std::string_view(name).substr(1);
    auto data = embed::Find(files, file_name);
    if (!data) return NotFound();
    // Example: "/css/app.css/" finds css/app.css and redirects to "../app.css", which resolves
    // against the request path to "/css/app.css".
    if (r.path != "/" && r.path.ends_with('/')) {
      return LocalRedirect(r, "../" + std::string(file_name.substr(file_name.rfind('/') + 1)));
    }
    Response w;
    w.Set("Content-Type", StaticContentType(file_name));
    ContentSource content;
    content.size = data->size();
    content.memory = *data;
    return ServeContent(r, std::move(w), content);
  };
}

}  // namespace corvelle::http
