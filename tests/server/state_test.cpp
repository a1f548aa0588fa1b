// GET /api/state over a real listener: the settings, and the update
// information from the stored release version.
#include <gtest/gtest.h>

#include "cloud/client.h"
#include "config/settings.h"
#include "manager/update.h"
#include "screens/screens.h"
#include "server/server.h"
#include "store/store.h"
#include "testing.h"

namespace corvelle::server {
namespace {

struct StateCase {
  const char* name;
  std::optional<std::string> stored;  // nullopt: never stored
  const char* update;                 // the expected "update" object
};

const StateCase kStateCases[] = {
    {"nothing stored", std::nullopt, R"({"available":false})"},
    {"newer release", "0.0.10", R"({"available":true,"version":"0.0.10"})"},
    {"same release", "0.0.4", R"({"available":false,"version":"0.0.4"})"},
    {"unreadable release", "v0.0.5", R"({"available":false,"version":"v0.0.5"})"},
    {"empty value", "", R"({"available":false})"},
};

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = store::Store::Open({}, dir_.Join("agent.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
    config::Settings settings;
    settings.ListenAddr = "127.0.0.1:0";
    settings.DataDir = dir_.path();
    settings.AgentVersion = "0.0.4";
    settings.CloudBaseURL = "https://releases.example/base";
    settings.LandingURL = "https://www.example/get-started";
    // The state report only reads what the release check stored.
    auto manager = manager::Manager::New(*store_, cloud::Client::New("http://127.0.0.1:9"),
                                         settings.AgentVersion);
    screens_ = screens::Service::New(*store_);
    server_ = Server::New(*store_, settings, manager, *screens_);
    runner_ = std::make_unique<testing::ServerRunner>(
        [this] { return server_->Start(); },
        [this](auto deadline) { return server_->Shutdown(deadline); });
    auto port = server_->WaitListening();
    ASSERT_TRUE(port.ok()) << port.error().message();
    client_ = std::make_unique<testing::HttpClient>(*port);
  }

  void TearDown() override {
    client_.reset();
    runner_.reset();
  }

  static std::string Body(const std::string& update) {
    return R"({"agent_version":"0.0.4","cloud_url":"https://releases.example/base",)"
           R"("landing_url":"https://www.example/get-started","update":)" +
           update + "}\n";
  }

  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<screens::Service> screens_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<testing::ServerRunner> runner_;
  std::unique_ptr<testing::HttpClient> client_;
};

TEST_F(StateTest, ReportsSettingsAndUpdate) {
  for (const StateCase& c : kStateCases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      ASSERT_TRUE(store_->Set({}, manager::kLatestVersionKey, *c.stored).ok());
    }
    auto r = client_->Get("/api/state");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->body, Body(c.update));
  }
}

TEST_F(StateTest, UnreadableStoreStillAnswers200) {
  ASSERT_TRUE(store_->Set({}, manager::kLatestVersionKey, "0.0.9").ok());
  ASSERT_TRUE(store_->Close().ok());
  auto r = client_->Get("/api/state");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, Body(R"({"available":false})"));
}

}  // namespace
}  // namespace corvelle::server
