// A real Server on 127.0.0.1 with every long-lived object it holds, over a
// database and media folder in a temporary folder, and a client for it.
#ifndef CORVELLE_TESTS_SERVER_SERVER_FIXTURE_H_
#define CORVELLE_TESTS_SERVER_SERVER_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>

#include "cloud/client.h"
#include "config/settings.h"
#include "content/content.h"
#include "manager/update.h"
#include "screens/screens.h"
#include "server/server.h"
#include "store/store.h"
#include "testing.h"

namespace corvelle::server {

class ServerFixture : public ::testing::Test {
 protected:
  // Tests adjust the settings before SetUp runs (in their constructor).
  ServerFixture() {
    settings_.ListenAddr = "127.0.0.1:0";
    settings_.DataDir = dir_.path();
    settings_.AgentVersion = "0.0.4";
    // The release service is never asked by the server itself.
    settings_.CloudBaseURL = "http://127.0.0.1:9";
    settings_.LandingURL = settings_.CloudBaseURL;
  }

  void SetUp() override {
    auto store = store::Store::Open({}, config::DatabasePath(dir_.path()));
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
    auto manager = manager::Manager::New(*store_, cloud::Client::New(settings_.CloudBaseURL),
                                         settings_.AgentVersion);
    auto content = content::Service::New(*store_, config::MediaDir(dir_.path()));
    ASSERT_TRUE(content.ok()) << content.error().message();
    content_ = std::move(*content);
    screens_ = screens::Service::New(*store_);
    server_ = Server::New(*store_, manager, *content_, *screens_, settings_);
    runner_ = std::make_unique<testing::ServerRunner>(
        [this] { return server_->Start(); },
        [this](auto deadline) { return server_->Shutdown(deadline); });
    auto port = server_->WaitListening();
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
    client_ = std::make_unique<testing::HttpClient>(port_);
  }

  void TearDown() override {
    client_.reset();
    runner_.reset();
  }

  testing::TempDir dir_;
  config::Settings settings_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<content::Service> content_;
  std::unique_ptr<screens::Service> screens_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<testing::ServerRunner> runner_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::HttpClient> client_;
};

}  // namespace corvelle::server

#endif  // CORVELLE_TESTS_SERVER_SERVER_FIXTURE_H_
