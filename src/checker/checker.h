// The periodic release check: refreshes the release information when the
// agent starts and then every 6 hours, until the run's signal fires.
#ifndef CORVELLE_CHECKER_CHECKER_H_
#define CORVELLE_CHECKER_CHECKER_H_

#include <chrono>
#include <memory>
#include <stop_token>

#include "log/log.h"
#include "manager/update.h"

namespace corvelle::checker {

// From the end of one check to the start of the next.
inline constexpr std::chrono::steady_clock::duration kCheckInterval = std::chrono::hours(6);

// Immutable after construction; Run is meant for one task. The logger must
// outlive it.
class Checker {
 public:
  static std::unique_ptr<Checker> New(
      std::shared_ptr<const manager::Manager> manager, log::Logger& log,
      std::chrono::steady_clock::duration interval = kCheckInterval);
  Checker(std::shared_ptr<const manager::Manager> manager, log::Logger& log,
          std::chrono::steady_clock::duration interval);

  // Checks at once, then again each time the delay returned by the previous
  // check has passed; returns as soon as the signal fires, also in the
  // middle of a check (the signal aborts its request).
  void Run(std::stop_token stop) const;

  // One check: a failure is logged at DEBUG as "could not refresh release
  // info" with the error, and nothing else happens (no early retry).
  // Returns the delay until the next check.
  std::chrono::steady_clock::duration tick(std::stop_token stop) const;

 private:
  const std::shared_ptr<const manager::Manager> manager_;
  log::Logger& log_;
  const std::chrono::steady_clock::duration interval_;
};

}  // namespace corvelle::checker

#endif  // CORVELLE_CHECKER_CHECKER_H_
