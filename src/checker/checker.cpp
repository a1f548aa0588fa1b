/*
 * Runs the release check in a loop on one task. tick asks the manager to refresh the release
 * information and returns the interval. Run then waits that long on a local condition before the
 * next tick and ends when the stop token fires.
 */
#include "checker/checker.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace corvelle::checker {

std::unique_ptr<Checker> Checker::New(std::shared_ptr<const manager::Manager> manager,
                                      log::Logger& log,
                                      std::chrono::steady_clock::duration interval) {
  return std::make_unique<Checker>(std::move(manager), log, interval);
}

Checker::Checker(std::shared_ptr<const manager::Manager> manager, log::Logger& log,
                 std::chrono::steady_clock::duration interval)
    : manager_(std::move(manager)), log_(log), interval_(interval) {}

void Checker::Run(std::stop_token stop) const {
  // Nothing else notifies this condition: the wait ends at the deadline or
  // when the signal fires.
  std::mutex mu;
  std::condition_variable_any timer;
  while (!stop.stop_requested()) {
    // The next deadline is measured from the end of tick, so a slow check pushes every later check
    // back by its own duration.
    const auto next = std::chrono::steady_clock::now() + tick(stop);
    std::unique_lock lock(mu);
    timer.wait_until(lock, stop, next, [] { return false; });
  }
}

std::chrono::steady_clock::duration Checker::tick(std::stop_token stop) const {
  if (Status s = manager_->RefreshUpdateInfo(std::move(stop)); !s) {
    log_.Debug("could not refresh release info", {{"error", s.error()}});
  }
  return interval_;
}

}  // namespace corvelle::checker
