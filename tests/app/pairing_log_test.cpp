// The running agent never writes a screen token to its log: the whole
// pairing flow, and requests that carry the token in the header and in the
// query, go through an agent whose logger (at the DEBUG threshold) records
// every line.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "process.h"
#include "testing.h"

namespace corvelle::app {
namespace {

TEST(PairingLogTest, TokenNeverReachesTheLog) {
  testing::TempDir dir;
  std::mutex mu;
  std::string logged;
  log::Logger logger(
      log::Level::kDebug,
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        logged += line;
      },
      [] { return std::chrono::system_clock::now(); });

  const std::uint16_t port = testing::FreePort();
  ASSERT_NE(port, 0);
  config::Settings settings;
  settings.DataDir = dir.path();
  settings.ListenAddr = "127.0.0.1:" + std::to_string(port);
  settings.CloudBaseURL = "https://releases.corvelle.invalid";
  auto app = App::New({}, logger, settings);
  ASSERT_TRUE(app.ok()) << app.error().message();

  std::stop_source stop;
  std::thread run([&] { (void)(*app)->Run(stop.get_token()); });

  testing::HttpClient client(port);
  auto ready = [&] {
    for (int i = 0; i < 500; ++i) {
      auto r = client.Get("/healthz");
      if (r.ok() && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  std::string token;
  if (ready()) {
    auto reg = client.Do("POST", "/api/screen/register");
    ASSERT_TRUE(reg.ok());
    const std::string id(boost::json::parse(reg->body).at("screen_id").as_string());
    ASSERT_EQ(client.Do("POST", "/api/screens/" + id + "/claim", {}, "{\"name\":\"Lobby\"}")->status,
              204u);
    auto poll = client.Get("/api/screen/poll/" + id);
    ASSERT_TRUE(poll.ok());
    token = std::string(boost::json::parse(poll->body).at("screen_token").as_string());
    (void)client.Get("/api/screen/now", {{"X-Screen-Token", token}});
    (void)client.Get("/api/screen/media/x?t=" + token);
    (void)client.Get("/api/screen/poll/" + id + "?t=" + token);
    (void)client.Do("DELETE", "/api/screens/" + id);
  } else {
    ADD_FAILURE() << "the agent did not start listening";
  }

  stop.request_stop();
  run.join();
  ASSERT_TRUE((*app)->Close().ok());

  std::lock_guard lock(mu);
  ASSERT_EQ(token.size(), 64u);
  // The logger did record the agent's lines, just never the token.
  EXPECT_NE(logged.find("agent started"), std::string::npos) << logged;
  EXPECT_NE(logged.find("shutting down"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token), std::string::npos) << logged;
}

}  // namespace
}  // namespace corvelle::app
