// The periodic release check: when checks happen, what a failed check logs,
// and that the run's signal ends it, also in the middle of a check.
#include <gtest/gtest.h>

#include <thread>

#include "checker/checker.h"
#include "cloud/client.h"
#include "fake_release_service.h"
#include "store/store.h"
#include "testing.h"

namespace corvelle::checker {
namespace {

using namespace std::chrono_literals;

// Records what a logger writes.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu

  log::Logger::Sink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

SystemTime FixedClock() { return FromUnixSeconds(1767225600); }

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = store::Store::Open({}, dir_.Join("agent.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
  }

  std::shared_ptr<manager::Manager> ManagerFor(const std::string& url) {
    return manager::Manager::New(*store_, cloud::Client::New(url), "0.0.4");
  }

  std::optional<std::string> Stored() {
    auto v = store_->Get({}, manager::kLatestVersionKey);
    return v.ok() ? *v : std::nullopt;
  }

  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  Captured captured_;
  log::Logger debug_log_{log::Level::kDebug, captured_.Sink(), FixedClock};
};

TEST_F(CheckerTest, ChecksAtStartThenAnIntervalAfterEachCheckEnds) {
  testing::FakeReleaseService service;
  // Each check takes at least 200 ms; the next starts 100 ms after it ended.
  service.Answer(200, R"({"items":[{"os":"windows","version":"0.0.7"}]})", 200ms);
  auto checker = Checker::New(ManagerFor(service.URL()), debug_log_, 100ms);
  {
    std::jthread run([&](std::stop_token stop) { checker->Run(stop); });
    ASSERT_TRUE(service.WaitForRequests(3, 30s));
  }  // fires the signal and joins
  const auto seen = service.Requests();
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].at - seen[i - 1].at, 300ms) << "check " << i;
  }
  EXPECT_EQ(Stored(), "0.0.7");
  // Only a check cut short by the signal may have failed.
  for (const std::string& line : captured_.Lines()) {
    EXPECT_NE(line.find("context canceled"), std::string::npos) << line;
  }
}

TEST_F(CheckerTest, SignalEndsTheWaitBetweenChecks) {
  testing::FakeReleaseService service;
  auto checker = Checker::New(ManagerFor(service.URL()), debug_log_);  // 6 hours
  std::stop_source stop;
  std::thread run([&] { checker->Run(stop.get_token()); });
  ASSERT_TRUE(service.WaitForRequests(1, 30s));
  stop.request_stop();
  run.join();  // would wait six hours if the signal did not end the wait
  EXPECT_EQ(service.Requests().size(), 1u);
}

TEST_F(CheckerTest, SignalAbortsACheckInProgress) {
  testing::SilentListener silent;
  auto checker = Checker::New(ManagerFor(silent.URL()), debug_log_);
  std::stop_source stop;
  std::thread run([&] { checker->Run(stop.get_token()); });
  ASSERT_TRUE(silent.WaitForRequest(30s));
  stop.request_stop();
  run.join();  // would wait for the 20-second timeout if the request kept going
  const auto lines = captured_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"time\":\"" + FormatRFC3339NanoLocal(FixedClock()) +
                          "\",\"level\":\"DEBUG\",\"msg\":\"could not refresh release info\"," +
                          "\"error\":\"GET " + silent.URL() +
                          "/api/v1/onprem/releases: context canceled\"}\n");
}

TEST_F(CheckerTest, FailedCheckIsLoggedAtDebugOnly) {
  testing::FakeReleaseService service;
  service.Answer(503, R"({"code":"maintenance","title":"Service unavailable"})");

  auto checker = Checker::New(ManagerFor(service.URL()), debug_log_);
  EXPECT_EQ(checker->tick({}), kCheckInterval);
  const auto lines = captured_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"DEBUG\",\"msg\":\"could not refresh release info\","
                          "\"error\":\"Service unavailable (maintenance)\"}"),
            std::string::npos)
      << lines[0];

  // At the process logger's threshold the record is dropped.
  Captured info_captured;
  log::Logger info_log(log::Level::kInfo, info_captured.Sink(), FixedClock);
  auto quiet = Checker::New(ManagerFor(service.URL()), info_log);
  EXPECT_EQ(quiet->tick({}), kCheckInterval);
  EXPECT_TRUE(info_captured.Lines().empty());
  EXPECT_EQ(service.Requests().size(), 2u);
  EXPECT_EQ(Stored(), std::nullopt);
}

}  // namespace
}  // namespace corvelle::checker
