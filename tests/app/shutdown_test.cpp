// The agent binary itself: an interrupt ends it promptly and cleanly even
// while its release check waits on a service that never answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "fake_release_service.h"
#include "process.h"
#include "testing.h"

namespace corvelle::app {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownTest, InterruptEndsTheAgentWhileAReleaseCheckHangs) {
  testing::SilentListener release_service;
  testing::TempDir dir;
  testing::ChildProcess agent(testing::AgentBinary(), {},
                              {{"SIGNAGE_DATA_DIR", dir.Join("data")},
                               {"SIGNAGE_LISTEN_ADDR", "127.0.0.1:0"},
                               {"SIGNAGE_CLOUD_URL", release_service.URL()},
                               {"SIGNAGE_OPEN_BROWSER", ""}});
  // The check starts with the run; its request then hangs.
  ASSERT_TRUE(release_service.WaitForRequest(60s)) << agent.Stderr();

  const auto interrupted = std::chrono::steady_clock::now();
  agent.Signal(SIGINT);
  const std::optional<int> status = agent.Wait(60s);
  const auto elapsed = std::chrono::steady_clock::now() - interrupted;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  RecordProperty("shutdown_ms", std::to_string(ms));
  std::printf("agent exited %lld ms after the interrupt\n", static_cast<long long>(ms));

  const std::string log = agent.Stderr();
  ASSERT_TRUE(status.has_value()) << "still running a minute after the interrupt\n" << log;
  EXPECT_EQ(*status, 0) << log;
  EXPECT_NE(log.find("\"msg\":\"shutting down\"}"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"level\":\"ERROR\""), std::string::npos) << log;
  // Unless the interrupt abandons it, the request stays open until its
  // 20-second timeout; the agent is meant to be gone within about a second.
  EXPECT_LT(elapsed, 5s) << log;
}

}  // namespace
}  // namespace corvelle::app
