// The agent binary itself: an interrupt ends it promptly and cleanly even
// while its release check waits on a service that never answers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fake_release_service.h"
#include "testing.h"

namespace corvelle::app {
namespace {

using namespace std::chrono_literals;

// Starts the agent with exactly the given environment, its standard error
// going to a file.
pid_t StartAgent(const std::vector<std::string>& env, const std::string& stderr_path) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(CORVELLE_AGENT_BINARY), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, CORVELLE_AGENT_BINARY, &actions, nullptr, argv, envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the child to end; -1 when it is still running at the deadline
// (it is then killed).
int WaitExit(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
  return status;
}

TEST(ShutdownTest, InterruptEndsTheAgentWhileAReleaseCheckHangs) {
  testing::SilentListener release_service;
  testing::TempDir dir;
  const std::string log_path = dir.Join("agent.log");
  const pid_t pid = StartAgent({"SIGNAGE_DATA_DIR=" + dir.Join("data"),
                                "SIGNAGE_LISTEN_ADDR=127.0.0.1:0",
                                "SIGNAGE_CLOUD_URL=" + release_service.URL(),
                                "PATH=/usr/bin:/bin"},
                               log_path);
  ASSERT_GT(pid, 0);
  // The check starts with the run; the request then hangs.
  if (!release_service.WaitForRequest(60s)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the agent sent no release check\n" << testing::ReadFile(log_path);
  }

  const auto interrupted = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  const int status = WaitExit(pid, 60s);
  const auto elapsed = std::chrono::steady_clock::now() - interrupted;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  RecordProperty("shutdown_ms", std::to_string(ms));
  std::printf("agent exited %lld ms after the interrupt\n", static_cast<long long>(ms));

  const std::string log = testing::ReadFile(log_path);
  ASSERT_NE(status, -1) << "still running a minute after the interrupt\n" << log;
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_NE(log.find("\"msg\":\"shutting down\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"level\":\"ERROR\""), std::string::npos) << log;
  // The request stays open until the 20-second timeout unless the interrupt
  // abandons it; the agent is meant to be gone within about a second.
  EXPECT_LT(elapsed, 5s) << log;
}

}  // namespace
}  // namespace corvelle::app
