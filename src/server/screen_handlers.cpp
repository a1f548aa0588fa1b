// The player's handlers: registration, the pairing poll, the player page,
// and the screen authentication that the delivery handlers start with.
#include <boost/json/object.hpp>

#include "embed/embedded.h"
#include "http/json_writer.h"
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

}  // namespace corvelle::server
