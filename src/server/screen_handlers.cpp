// The player's handlers: registration, the pairing poll, the player page,
// and the screen authentication that the delivery handlers start with.
#include <boost/json/object.hpp>
#include <iterator>

#include "embed/embedded.h"
#include "http/json_writer.h"
#include "http/serve_content.h"
#include "server/server.h"
#include "ui/ui.h"

namespace corvelle::server {

std::string Server::screenToken(const http::Request& r) {
  if (std::string_view header = r.Header("X-Screen-Token"); !header.empty()) {
    return std::string(header);
  }
  return r.Query("t").value_or("");
}

std::optional<store::Screen> Server::authScreen(http::Response& w, http::Request& r) {
  // Whatever went wrong, the screen hears the same thing: pair again.
  auto screen = screens_.Authenticate(r.stop, screenToken(r));
  if (!screen) {
    w = http::writeError(401, "invalid_screen_token", "Pair this screen again");
    return std::nullopt;
  }
  return std::move(*screen);
}

http::Response Server::handleScreenRegister(http::Request& r) {
  auto reg = screens_.Register(r.stop);
  if (!reg) {
    return http::writeError(500, "register_error", "Could not register the screen",
                            reg.error().message());
  }
  boost::json::object body;
  body["screen_id"] = reg->ScreenID;
  body["pairing_code"] = reg->PairingCode;
  return http::writeJSON(201, body);
}

http::Response Server::handleScreenPoll(http::Request& r) {
  auto poll = screens_.Poll(r.stop, r.PathValue("id"));
  if (!poll) {
    if (poll.error().Is(screens::ErrScreenNotFound)) {
      return http::writeError(404, "not_found", "Screen not found");
    }
    return http::writeError(500, "poll_error", "Could not read screen status",
                            poll.error().message());
  }
  boost::json::object body;
  body["status"] = poll->Status;
  if (!poll->ScreenToken.empty()) body["screen_token"] = poll->ScreenToken;
  return http::writeJSON(200, body);
}

http::Response Server::handleScreenPage(http::Request&) {
  auto page = embed::Find(ui::FS(), "screen.html");
  if (!page) return http::NotFound();
  http::Response w;
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.body.emplace_back(*page);
  return w;
}

http::Response Server::handleScreenNow(http::Request& r) {
  http::Response w;
  if (!authScreen(w, r)) return w;
  auto now = content_.NowPlaying(r.stop);
  if (!now) {
    return http::writeError(500, "now_error", "Could not resolve playback", now.error().message());
  }
  return http::writeEncodedJSON(200, content::EncodeJSON(*now));
}

namespace {

// Whether the request's If-None-Match is exactly the tag: one header field
// whose whole value equals it. A weak tag, a list of tags (in one field or
// several) and "*" all get the full document.
bool IfNoneMatchIs(const http::Request& r, std::string_view tag) {
  auto [first, last] = r.headers.equal_range(boost::beast::http::field::if_none_match);
  return first != last && std::next(first) == last && first->value() == tag;
}

}  // namespace

http::Response Server::handleScreenManifest(http::Request& r) {
  http::Response w;
  if (!authScreen(w, r)) return w;
  // Built every time: the tag is the hash of what is built, so a 304 saves
  // the transfer, not the work.
  auto doc = content_.ManifestJSON(r.stop);
  if (!doc) {
    return http::writeError(500, "manifest_error", "Could not build the manifest",
                            doc.error().message());
  }
  const std::string tag = "\"" + doc->ContentHash + "\"";
  if (IfNoneMatchIs(r, tag)) {
    w.status = 304;
    return w;
  }
  w.Set("ETag", tag);
  w.Set("Content-Type", "application/json");
  w.body.emplace_back(std::move(doc->Bytes));
  return w;
}

http::Response Server::handleScreenMedia(http::Request& r) {
  http::Response w;
  if (!authScreen(w, r)) return w;
  const std::string id(r.PathValue("adID"));
  // The ad is looked up before any file is opened, so the id can only ever
  // name a stored ad's file.
  auto ad = store_.GetAd(r.stop, id);
  if (!ad || !*ad) return http::NotFound();
  http::Response headers;
  headers.Set("Content-Type", (*ad)->MimeType);
  headers.Set("Cache-Control", "private, max-age=86400");
  auto answer = http::ServeFile(r, std::move(headers), content_.MediaPath(id));
  if (!answer) {
    return http::writeError(500, "media_error", "Could not read the file",
                            answer.error().message());
  }
  return std::move(*answer);
}

}  // namespace corvelle::server
