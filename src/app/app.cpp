/*
 * Builds the agent from its parts and runs it until stopped. New opens the store under the data
 * directory, then creates the cloud client, manager, content and screens services, HTTP server and
 * checker on top of it. Run starts the server and the checker on their own threads, logs the start
 * and the local console URL, may open a browser, then waits until the server ends by itself or the
 * stop token fires; only in the latter case does it shut the server down with a ten-second
 * deadline. The destructor releases the server thread, server and checker ahead of the store, and
 * Close closes the store.
 */
#include "app/app.h"

#include "base/channel.h"
#include "cloud/client.h"
#include "manager/update.h"
#include "version/version.h"

namespace corvelle::app {

App::App(const config::Settings& settings, std::unique_ptr<store::Store> store,
         std::unique_ptr<content::Service> content, std::unique_ptr<screens::Service> screens,
         std::unique_ptr<server::Server> server, std::unique_ptr<checker::Checker> checker,
         log::Logger& log)
    : settings_(settings),
      store_(std::move(store)),
      content_(std::move(content)),
      screens_(std::move(screens)),
      server_(std::move(server)),
      checker_(std::move(checker)),
      log_(log) {}

App::~App() {
  // The server and the checker go before the store they use.
  server_task_ = {};
  server_.reset();
  checker_.reset();
}

Result<std::unique_ptr<App>> App::New(std::stop_token stop, log::Logger& log,
                                      const config::Settings& settings) {
  // Only the store and content results are checked here; the other objects are used as they are
  // returned.
  auto store = store::Store::Open(stop, config::DatabasePath(settings.DataDir));
  if (!store) return store.error();
  auto cloud = cloud::Client::New(settings.CloudBaseURL);
  auto manager = manager::Manager::New(**store, cloud, settings.AgentVersion);
  auto content = content::Service::New(**store, config::MediaDir(settings.DataDir));
  if (!content) return content.error();
  auto screens = screens::Service::New(**store);
  auto server = server::Server::New(**store, manager, **content, *screens, settings);
  auto checker = checker::Checker::New(manager, log);
  return std::unique_ptr<App>(new App(settings, std::move(*store), std::move(*content),
                                      std::move(screens), std::move(server), std::move(checker),
                                      log));
}

Status App::Run(std::stop_token stop) {
  auto waker = std::make_shared<Waker>();
  auto result = std::make_shared<Channel<Status>>(1, waker);
  server_task_ = std::jthread([this, result] {
    Status s = server_->Start();
    // ErrServerClosed is the result of an orderly Shutdown, so it is reported as success.
    if (!s && s.error().Is(http::ErrServerClosed)) s = Ok();
    result->TrySend(std::move(s));
  });
  // The checker's own signal fires with the run's, and when Run returns for
  // any other reason; the thread is joined on the way out.
  std::jthread checker_task([this](std::stop_token own) { checker_->Run(own); });
  // Declared after checker_task, this callback is destroyed first; checker_task's destructor then
  // requests stop and joins, so the checker stops whenever Run returns.
  std::stop_callback stop_checker(stop, [source = checker_task.get_stop_source()]() mutable {
    source.request_stop();
  });

  // The console URL logged below answers once it is logged. A listener that
  // fails is reported by the server task, after these lines.
  (void)server_->WaitListening();

  log_.Info("agent started", {{"version", std::string(version::kVersion)},
                              {"listen", settings_.ListenAddr},
                              {"cloud", settings_.CloudBaseURL},
                              {"data_dir", settings_.DataDir}});
  const std::string url = localURL();
  log_.Info("onboarding available", {{"url", url}});
  if (settings_.OpenBrowser) {
    if (Status s = openBrowser(url); !s) log_.Warn("could not open a browser", {{"error", s.error()}});
  }

  {
    std::unique_lock lock(waker->mu);
    // This wait returns true once the server task has sent its result, and false when stop is
    // requested first.
    if (waker->cv.wait(lock, stop, [&] { return result->ReadyLocked(); })) {
      return result->TakeLocked();  // the server ended by itself: no shutdown steps
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  log_.Info("shutting down");
  return server_->Shutdown(deadline);
}

Status App::Close() { return store_->Close(); }

std::string App::localURL() const { return app::localURL(settings_.ListenAddr); }

std::string localURL(std::string_view addr) {
  if (!addr.empty() && addr.front() == ':') return "http://localhost" + std::string(addr);
  const auto colon = addr.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view host = addr.substr(0, colon);
    if (host == "0.0.0.0" || host == "[::]") {
      return "http://localhost:" + std::string(addr.substr(colon + 1));
    }
  }
  return "http://" + std::string(addr);
}

}  // namespace corvelle::app
