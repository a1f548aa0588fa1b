/*
 * Builds the agent's root HTTP handler and owns the HTTP server that runs it. New constructs the
 * Server first and only then the HttpServer, because handler() builds a router whose routes
 * capture this Server's address; the heap allocation keeps that address fixed while the unique_ptr
 * moves. Each request passes through three layers in order: securityHeaders around everything,
 * then path cleaning that may answer with a redirect, then the router, whose fallback serves the
 * embedded front-end's static files. The same header wrapper therefore covers redirects, 404s,
 * errors and 304s alike.
 */
#include "server/server.h"

#include <cctype>

#include "base/json.h"
#include "http/json_writer.h"
#include "http/static_files.h"
#include "ui/ui.h"

namespace corvelle::server {
namespace {

using boost::beast::http::verb;

// Scripts, styles and connections may come only from the same origin. Images may also come from
// data: and blob: URLs, and media from blob: URLs. Inline styles are allowed but inline scripts
// are not, and no page may frame these pages.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'";

// Percent-encodes a path for a Location header: everything but unreserved
// characters, sub-delimiters, ":", "@" and "/".
std::string EscapePath(std::string_view p) {
  // Indexed by a 4-bit nibble. For example, a space (0x20) gives 0x20 >> 4 = 2 and 0x20 & 0xF = 0,
  // so it is written as "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte is read as unsigned char so that std::isalnum never receives a negative value and
  // the shift stays within 0..15. A UTF-8 byte 0xC3 becomes "%C3", one byte at a time. "%" is not
  // in the keep set, so an existing "%" is written as "%25".
  for (unsigned char c : p) {
    const bool keep = std::isalnum(c) || std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) !=
                                             std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Escapes the characters that could close the href attribute or start markup, so the Location
// value can be placed inside the redirect body's quoted attribute.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A permanent redirect to the cleaned form of a path that is not clean.
http::Response RedirectToClean(const http::Request& r, const std::string& cleaned) {
  // The query string is appended as received, without escaping. Only the path goes through
  // EscapePath.
  std::string location = EscapePath(cleaned);
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  http::Response w;
  w.status = 301;
  w.Set("Location", location);
  // Only GET and HEAD get the small HTML link, for clients that do not follow the Location header.
  // Other methods get a 301 with an empty body.
  if (r.method == verb::get || r.method == verb::head) {
    w.Set("Content-Type", "text/html; charset=utf-8");
    w.body.emplace_back("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
  return w;
}

}  // namespace

// The headers are set after next has produced its response, so they override any value a handler
// set for the same three names.
http::Handler securityHeaders(http::Handler next) {
  return [next = std::move(next)](http::Request& r) {
    http::Response w = next(r);
    w.Set("X-Content-Type-Options", "nosniff");
    w.Set("Referrer-Policy", "no-referrer");
    w.Set("Content-Security-Policy", kContentSecurityPolicy);
    return w;
  };
}

// settings_ is a const copy of the settings. The store, services and manager are held by reference
// or shared pointer, so they must outlive the Server.
Server::Server(store::Store& store, std::shared_ptr<const manager::Manager> manager,
               content::Service& content, screens::Service& screens,
               const config::Settings& settings)
    : settings_(settings),
      store_(store),
      manager_(std::move(manager)),
      content_(content),
      screens_(screens) {}

std::unique_ptr<Server> Server::New(store::Store& store,
                                    std::shared_ptr<const manager::Manager> manager,
                                    content::Service& content, screens::Service& screens,
                                    const config::Settings& settings) {
  // A plain new is used because the constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<Server> s(new Server(store, std::move(manager), content, screens, settings));
  // handler() captures s's raw pointer in every route, so the HttpServer must not outlive the
  // Server. It is a member, so it is destroyed with the Server.
  s->http_ = std::make_unique<http::HttpServer>(settings.ListenAddr, s->handler());
  return s;
}

void Server::routes(http::Router& router) {
  // Turns a pointer to a member handler into an http::Handler that captures this, so each route
  // calls the handler on this Server.
  auto bind = [this](http::Response (Server::*h)(http::Request&)) {
    return [this, h](http::Request& r) { return (this->*h)(r); };
  };
  router.Handle(verb::get, "/healthz", bind(&Server::handleHealth));

  // Content management.
  router.Handle(verb::get, "/api/ads", bind(&Server::handleListAds));
  router.Handle(verb::post, "/api/ads", bind(&Server::handleUploadAd));
  router.Handle(verb::delete_, "/api/ads/{id}", bind(&Server::handleDeleteAd));
  router.Handle(verb::get, "/api/playlists", bind(&Server::handleListPlaylists));
  router.Handle(verb::post, "/api/playlists", bind(&Server::handleCreatePlaylist));
  router.Handle(verb::get, "/api/playlists/{id}/items", bind(&Server::handleListPlaylistItems));
  router.Handle(verb::put, "/api/playlists/{id}/items", bind(&Server::handleSetPlaylistItems));
  router.Handle(verb::delete_, "/api/playlists/{id}", bind(&Server::handleDeletePlaylist));
  router.Handle(verb::get, "/api/schedules", bind(&Server::handleListSchedules));
  router.Handle(verb::post, "/api/schedules", bind(&Server::handleCreateSchedule));
  router.Handle(verb::delete_, "/api/schedules/{id}", bind(&Server::handleDeleteSchedule));
  router.Handle(verb::get, "/api/settings", bind(&Server::handleGetSettings));
  router.Handle(verb::put, "/api/settings", bind(&Server::handlePutSettings));

  // Screen pairing and delivery.
  router.Handle(verb::get, "/api/screens", bind(&Server::handleListScreens));
  router.Handle(verb::post, "/api/screens/{id}/claim", bind(&Server::handleClaimScreen));
  router.Handle(verb::delete_, "/api/screens/{id}", bind(&Server::handleDeleteScreen));
  // The singular "/api/screen/..." routes are the player's own. Register, poll and the page need
  // no token, while now, manifest and media start with authScreen. The plural "/api/screens"
  // routes belong to the console.
  router.Handle(verb::post, "/api/screen/register", bind(&Server::handleScreenRegister));
  router.Handle(verb::get, "/api/screen/poll/{id}", bind(&Server::handleScreenPoll));
  router.Handle(verb::get, "/screen", bind(&Server::handleScreenPage));
  router.Handle(verb::get, "/api/screen/now", bind(&Server::handleScreenNow));
  router.Handle(verb::get, "/api/screen/manifest", bind(&Server::handleScreenManifest));
  // The placeholder name must match r.PathValue("adID") in handleScreenMedia.
  router.Handle(verb::get, "/api/screen/media/{adID}", bind(&Server::handleScreenMedia));

  // Release information.
  router.Handle(verb::get, "/api/state", bind(&Server::handleState));
}

http::Handler Server::handler() {
  // The router is shared so that every copy of the returned handler uses the one router.
  auto router = std::make_shared<http::Router>();
  routes(*router);
  // A request that matches no route goes to the embedded front-end's files.
  router->Fallback(http::StaticFiles(ui::FS()));
  return securityHeaders([router](http::Request& r) {
    // Cleaning runs before routing, so routes and static files only ever see clean paths. When
    // cleaning changes the path, the client gets a 301 to the escaped cleaned path with the same
    // query instead of an answer.
    const std::string cleaned = http::CleanRequestPath(r.path);
    if (cleaned != r.path) return RedirectToClean(r, cleaned);
    return router->Serve(r);
  });
}

http::Response Server::handleHealth(http::Request&) {
  // Produces the body {"status":"ok"} with status 200.
  return http::writeJSON(200, json::SortedObject({{"status", "ok"}}));
}

}  // namespace corvelle::server
