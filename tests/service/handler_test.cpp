// The service handler's state machine, driven through a fake control channel
// standing in for the system's service manager.
#include <gtest/gtest.h>

#include <future>

#include "service/service.h"

namespace corvelle::service {
namespace {

using platform::ChangeRequest;
using platform::ServiceCommand;
using platform::ServiceState;
using platform::ServiceStatus;

// The accept mask carried only by the Running status; the pending statuses accept no controls.
constexpr unsigned kStopAndShutdown = platform::kAcceptStop | platform::kAcceptShutdown;

// Records every status the handler reports, in order, and lets the test thread block until the
// handler thread has sent enough of them.
class FakeControl : public platform::ControlChannel {
 public:
  void Report(const ServiceStatus& status) override {
    std::lock_guard lock(mu_);
    reports_.push_back(status);
    cv_.notify_all();
  }
  // Waits until n reports have arrived.
  std::vector<ServiceStatus> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // The wait gives up after ten seconds and returns whatever has arrived, so a missing report
    // fails the comparison instead of hanging the test.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reports_.size() >= n; });
    return reports_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> reports_;
};

const ServiceStatus kStartPending{ServiceState::kStartPending, 0};
const ServiceStatus kRunning{ServiceState::kRunning, kStopAndShutdown};
const ServiceStatus kStopPending{ServiceState::kStopPending, 0};

class HandlerTest : public ::testing::Test {
 protected:
  // Every log line goes into log_lines_, so a test can assert that nothing was logged or inspect
  // the exact JSON line.
  HandlerTest()
      : log_(log::Level::kInfo, [this](std::string_view l) { log_lines_.emplace_back(l); },
             [] { return std::chrono::system_clock::now(); }) {}

  // Runs Execute on a thread; the run function blocks until its signal fires
  // or `finish` is fulfilled, then returns `result`.
  std::future<platform::ExecuteResult> Start(RunFunction run) {
    // The handler is kept in the fixture, so it outlives the async task that calls Execute on it.
    handler_ = std::make_unique<handler>(log_, std::move(run));
    return std::async(std::launch::async,
                      [this] { return handler_->Execute({}, requests_, control_); });
  }

  log::Logger log_;
  std::vector<std::string> log_lines_;
  Channel<ChangeRequest> requests_;
  FakeControl control_;
  std::unique_ptr<handler> handler_;
};

TEST_F(HandlerTest, StopFiresTheSignalAndEndsWithExitCodeZero) {
  auto done = Start([](std::stop_token stop) -> Status {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The run ends with an error here, yet the test expects exit code 0 and no log line, because a
    // failure after a stop request is not reported.
    return Error("deadline passed while stopping");  // not reported during a stop
  });
  EXPECT_EQ(control_.WaitFor(2), (std::vector{kStartPending, kRunning}));
  // The request carries the current status; for Stop, the handler then reports StopPending, which
  // the third report shows.
  requests_.TrySend({ServiceCommand::kStop, kRunning});
  const auto result = done.get();
  EXPECT_FALSE(result.service_specific);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(control_.WaitFor(3), (std::vector{kStartPending, kRunning, kStopPending}));
  EXPECT_TRUE(log_lines_.empty());
}

TEST_F(HandlerTest, ShutdownBehavesLikeStop) {
  // Shutdown is handled like Stop: the stop token fires and the exit code is 0.
  auto done = Start([](std::stop_token stop) -> Status {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Ok();
  });
  control_.WaitFor(2);
  requests_.TrySend({ServiceCommand::kShutdown, kRunning});
  EXPECT_EQ(done.get().exit_code, 0u);
}

TEST_F(HandlerTest, InterrogateIsAnsweredWithTheCarriedStatusAndOthersAreIgnored) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto done = Start([released](std::stop_token) -> Status {
    released.wait();
    return Ok();
  });
  control_.WaitFor(2);
  // Pause produces no report at all. Interrogate is answered by re-reporting the status it
  // carries, so exactly one more Running follows.
  requests_.TrySend({ServiceCommand::kPause, kRunning});
  requests_.TrySend({ServiceCommand::kInterrogate, kRunning});
  EXPECT_EQ(control_.WaitFor(3), (std::vector{kStartPending, kRunning, kRunning}));
  release.set_value();
  EXPECT_EQ(done.get().exit_code, 0u);  // ended by itself without an error
}

TEST_F(HandlerTest, RunFailingByItselfLogsAndEndsWithExitCodeOne) {
  auto done = Start([](std::stop_token) -> Status {
    // The run fails without any stop request, so Execute ends with exit code 1 and logs the error
    // once as a JSON line at ERROR level.
    return Error("listen tcp 0.0.0.0:8900: bind: address already in use");
  });
  const auto result = done.get();
  EXPECT_FALSE(result.service_specific);
  EXPECT_EQ(result.exit_code, 1u);
  ASSERT_EQ(log_lines_.size(), 1u);
  EXPECT_NE(log_lines_[0].find(R"("level":"ERROR","msg":"service stopped with an error",)"
                               R"("error":"listen tcp 0.0.0.0:8900: bind: address already in use"})"),
            std::string::npos)
      << log_lines_[0];
}

}  // namespace
}  // namespace corvelle::service
