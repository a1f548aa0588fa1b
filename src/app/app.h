// The running agent: wiring of the long-lived objects, the run with its
// concurrent tasks, the orderly shutdown, and the browser opener.
#ifndef CORVELLE_APP_APP_H_
#define CORVELLE_APP_APP_H_

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "checker/checker.h"
#include "config/settings.h"
#include "content/content.h"
#include "log/log.h"
#include "platform/browser.h"
#include "screens/screens.h"
#include "server/server.h"
#include "store/store.h"

namespace corvelle::app {

// Not safe for concurrent use: New, Run and Close are called in turn by the
// run function.
class App {
 public:
  // Opens the store and builds every long-lived object; the first failure is
  // returned and whatever was built is released.
  static Result<std::unique_ptr<App>> New(std::stop_token stop, log::Logger& log,
                                          const config::Settings& settings);
  ~App();

  // Serves until the signal fires (then shuts the HTTP server down with a
  // fresh 10-second deadline) or until the server fails by itself (then
  // returns its error without a shutdown). The release checker runs beside
  // the server and is stopped and joined on every way out; the signal
  // aborts a check in progress at once.
  Status Run(std::stop_token stop);

  // Closes the database; call after Run.
  Status Close();

  // The URL under which the console is reachable from this machine.
  std::string localURL() const;

 private:
  App(const config::Settings& settings, std::unique_ptr<store::Store> store,
      std::unique_ptr<content::Service> content, std::unique_ptr<screens::Service> screens,
      std::unique_ptr<server::Server> server,
      std::unique_ptr<checker::Checker> checker,
      log::Logger& log);

  const config::Settings settings_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<content::Service> content_;  // uses store_; goes before it
  std::unique_ptr<screens::Service> screens_;  // uses store_; goes before it
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<checker::Checker> checker_;
  log::Logger& log_;
  std::jthread server_task_;
};

// The console URL for a listen address: "http://localhost" + ":port" for a
// port alone or the wildcard hosts 0.0.0.0 and [::], otherwise "http://" and
// the address unchanged.
std::string localURL(std::string_view listen_addr);

// The command that opens a URL in the default browser (built, not started).
platform::Command browserCommand(const std::string& url);
// Starts that command without waiting; fails only when it cannot be started.
Status openBrowser(const std::string& url);

}  // namespace corvelle::app

#endif  // CORVELLE_APP_APP_H_
