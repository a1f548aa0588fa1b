// GET /api/state over a real listener: the settings, and the update
// information from the stored release version.
#include <gtest/gtest.h>

#include "manager/update.h"
#include "server_fixture.h"

namespace corvelle::server {
namespace {

struct StateCase {
  const char* name;
  std::optional<std::string> stored;  // nullopt: never stored
  const char* update;                 // the expected "update" object
};

// The rows run in order against one store, so "nothing stored" must stay first because each later
// row overwrites the same key. "0.0.10" counts as newer than the agent's 0.0.4, so versions
// compare by number and not as text. An equal or unreadable version still echoes "version" but
// reports no update, while an empty value answers as if nothing were stored.
const StateCase kStateCases[] = {
    {"nothing stored", std::nullopt, R"({"available":false})"},
    {"newer release", "0.0.10", R"({"available":true,"version":"0.0.10"})"},
    {"same release", "0.0.4", R"({"available":false,"version":"0.0.4"})"},
    {"unreadable release", "v0.0.5", R"({"available":false,"version":"v0.0.5"})"},
    {"empty value", "", R"({"available":false})"},
};

class StateTest : public ServerFixture {
 protected:
  // These run before SetUp builds the server from settings_, so the response reports these URLs
  // instead of the fixture's defaults.
  StateTest() {
    settings_.CloudBaseURL = "https://releases.example/base";
    settings_.LandingURL = "https://www.example/get-started";
  }

  // The comparison is on exact bytes, so the key order and the trailing newline are part of what
  // is expected.
  static std::string Body(const std::string& update) {
    return R"({"agent_version":"0.0.4","cloud_url":"https://releases.example/base",)"
           R"("landing_url":"https://www.example/get-started","update":)" +
           update + "}\n";
  }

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
  // With the store closed, reading the version fails, yet the answer is still 200 and reports no
  // update instead of an error.
  ASSERT_TRUE(store_->Close().ok());
  auto r = client_->Get("/api/state");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, Body(R"({"available":false})"));
}

}  // namespace
}  // namespace corvelle::server
