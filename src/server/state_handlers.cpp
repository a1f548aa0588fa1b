// GET /api/state: the agent's version, the two base URLs and the update
// information the console shows its banner from.
#include <boost/json/object.hpp>

#include "http/json_writer.h"
#include "server/server.h"

namespace corvelle::server {
namespace {

// "version" is left out when no released version is known.
boost::json::object updateJSON(const manager::UpdateInfo& u) {
  boost::json::object o;
  o["available"] = u.Available;
  if (!u.Version.empty()) o["version"] = u.Version;
  return o;
}

}  // namespace

Server::stateResponse Server::buildState(std::stop_token stop) const {
  return stateResponse{settings_.AgentVersion, settings_.CloudBaseURL, settings_.LandingURL,
                       manager_->UpdateState(std::move(stop))};
}

// Always 200: a stored version that cannot be read only leaves the update
// unavailable.
http::Response Server::handleState(http::Request& r) {
  const stateResponse s = buildState(r.stop);
  boost::json::object body;
  body["agent_version"] = s.AgentVersion;
  body["cloud_url"] = s.CloudURL;
  body["landing_url"] = s.LandingURL;
  body["update"] = updateJSON(s.Update);
  return http::writeJSON(200, body);
}

}  // namespace corvelle::server
