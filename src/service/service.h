// Drives the agent's run function either under the system's service manager
// or in a console, and the service control handler's state machine.
#ifndef CORVELLE_SERVICE_SERVICE_H_
#define CORVELLE_SERVICE_SERVICE_H_

#include <functional>
#include <span>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "log/log.h"
#include "platform/service_control.h"

namespace corvelle::service {

// The process's whole working life; returns when its signal has fired and
// everything is shut down, or when it fails by itself.
using RunFunction = std::function<Status(std::stop_token)>;

inline constexpr std::string_view kServiceName = "Corvelle";

// The service control handler. Safe to Execute once.
class handler {
 public:
  handler(log::Logger& log, RunFunction start) : log_(log), start_(std::move(start)) {}

  // Reports start pending, starts the run function with a signal of its own,
  // reports running (accepting Stop and Shutdown), then waits:
  //   run function ended with an error -> logs it, exit code 1
  //   run function ended without error -> exit code 0
  //   Interrogate -> reports the status the request carries, keeps waiting
  //   Stop/Shutdown -> reports stop pending, fires the signal, waits for the
  //                    run function without a limit, exit code 0
  //   anything else -> ignored
  // The start arguments are ignored; the exit code is never service-specific.
  platform::ExecuteResult Execute(std::span<const std::string> args,
                                  Channel<platform::ChangeRequest>& requests,
                                  platform::ControlChannel& status);

 private:
  log::Logger& log_;
  const RunFunction start_;
};

// As a service: runs the dispatcher under kServiceName with a handler and
// returns its error. In a console: runs the function with a signal fired by
// the console interrupt and returns its result.
Status Run(log::Logger& log, const RunFunction& run);

}  // namespace corvelle::service

#endif  // CORVELLE_SERVICE_SERVICE_H_
