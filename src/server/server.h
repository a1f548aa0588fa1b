// The agent's HTTP API: the Server with its route table, the security
// headers on every answer, the embedded front-end, and the handlers.
#ifndef CORVELLE_SERVER_SERVER_H_
#define CORVELLE_SERVER_SERVER_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "config/settings.h"
#include "content/content.h"
#include "http/router.h"
#include "http/server.h"
#include "manager/update.h"
#include "screens/screens.h"
#include "store/store.h"

namespace corvelle::server {

// The three headers set on every answer, replacing any value already there.
http::Handler securityHeaders(http::Handler next);

// Built once; the fields never change afterwards, so handlers run
// concurrently. The objects it holds must outlive it.
class Server {
 public:
  static std::unique_ptr<Server> New(store::Store& store,
                                     std::shared_ptr<const manager::Manager> manager,
                                     content::Service& content, screens::Service& screens,
                                     const config::Settings& settings);

  // Listens on ListenAddr and serves until Shutdown. Returns the listener's
  // error, or http::ErrServerClosed after Shutdown.
  Status Start() { return http_->ListenAndServe(); }
  // Stops accepting, closes idle connections and waits for running requests
  // until the deadline; returns the deadline error when some were still running.
  Status Shutdown(std::chrono::steady_clock::time_point deadline) {
    return http_->Shutdown(deadline);
  }
  // The bound port once listening (tests listen on port 0).
  Result<std::uint16_t> WaitListening() { return http_->WaitListening(); }
  const std::string& Addr() const { return settings_.ListenAddr; }

  // The root handler: security headers, path cleaning, routes, static files.
  http::Handler handler();

 private:
  Server(store::Store& store, std::shared_ptr<const manager::Manager> manager,
         content::Service& content, screens::Service& screens, const config::Settings& settings);
  void routes(http::Router& router);

  http::Response handleHealth(http::Request& r);

  // Content management (content_handlers.cpp).
  http::Response handleListAds(http::Request& r);
  http::Response handleUploadAd(http::Request& r);
  http::Response handleDeleteAd(http::Request& r);
  http::Response handleListPlaylists(http::Request& r);
  http::Response handleCreatePlaylist(http::Request& r);
  http::Response handleListPlaylistItems(http::Request& r);
  http::Response handleSetPlaylistItems(http::Request& r);
  http::Response handleDeletePlaylist(http::Request& r);
  http::Response handleListSchedules(http::Request& r);
  http::Response handleCreateSchedule(http::Request& r);
  http::Response handleDeleteSchedule(http::Request& r);
  http::Response handleGetSettings(http::Request& r);
  http::Response handlePutSettings(http::Request& r);

  // Screen pairing and delivery (screen_handlers.cpp).
  // The console's screen handlers (screen_admin_handlers.cpp).
  http::Response handleListScreens(http::Request& r);
  http::Response handleClaimScreen(http::Request& r);
  http::Response handleDeleteScreen(http::Request& r);
  // The player's handlers.
  http::Response handleScreenRegister(http::Request& r);
  http::Response handleScreenPoll(http::Request& r);
  http::Response handleScreenPage(http::Request& r);
  http::Response handleScreenNow(http::Request& r);
  http::Response handleScreenManifest(http::Request& r);
  http::Response handleScreenMedia(http::Request& r);

 public:
  // The screen token of a request: the "X-Screen-Token" header when it is
  // not empty, else the first "t" query parameter, else "".
  static std::string screenToken(const http::Request& r);
  // Authenticates the screen behind the request's token (recording it as
  // seen). On any failure (no token, an unknown token, a database failure)
  // w becomes the one 401 "invalid_screen_token" answer and the result is
  // empty; the calling handler then returns w.
  std::optional<store::Screen> authScreen(http::Response& w, http::Request& r);

 private:

  // Release information (state_handlers.cpp).
  struct stateResponse {
    std::string AgentVersion;
    std::string CloudURL;
    std::string LandingURL;
    manager::UpdateInfo Update;
  };
  stateResponse buildState(std::stop_token stop) const;
  http::Response handleState(http::Request& r);

  const config::Settings settings_;
  store::Store& store_;
  const std::shared_ptr<const manager::Manager> manager_;
  content::Service& content_;
  screens::Service& screens_;
  std::unique_ptr<http::HttpServer> http_;
};

}  // namespace corvelle::server

#endif  // CORVELLE_SERVER_SERVER_H_
