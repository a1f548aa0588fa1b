// The system's service manager as seen by the agent: whether the process runs
// as a service, and the dispatcher that drives a service handler. The
// handler's state machine (service/handler.h) is written once against these
// types; each platform binds them to its service manager (systemd on Linux).
#ifndef CORVELLE_PLATFORM_SERVICE_CONTROL_H_
#define CORVELLE_PLATFORM_SERVICE_CONTROL_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/channel.h"
#include "base/result.h"

namespace corvelle::platform {

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning };

// Commands a service accepts, as a bit set.
inline constexpr unsigned kAcceptStop = 1;
inline constexpr unsigned kAcceptShutdown = 4;

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  unsigned accepts = 0;
  bool operator==(const ServiceStatus&) const = default;
};

enum class ServiceCommand { kStop, kShutdown, kInterrogate, kPause, kContinue };

// A change request from the service manager; it carries the status last
// reported, which is what an Interrogate is answered with.
struct ChangeRequest {
  ServiceCommand command;
  ServiceStatus current_status;
};

// Where a handler reports its status. Implementations are safe for
// concurrent use.
class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

// What the handler returns: whether the exit code is service-specific, and the
// exit code the service manager records once the service has stopped.
struct ExecuteResult {
  bool service_specific = false;
  std::uint32_t exit_code = 0;
};

using ServiceHandler =
    std::function<ExecuteResult(Channel<ChangeRequest>& requests, ControlChannel& control)>;

// Whether the service manager started this process.
Result<bool> IsService();

// Runs the handler as the named service until it returns, delivering the
// manager's change requests to it, then reports the service stopped with the
// handler's exit code. Returns an error only when the dispatcher itself fails.
Status RunServiceDispatcher(std::string_view name, const ServiceHandler& handler);

}  // namespace corvelle::platform

#endif  // CORVELLE_PLATFORM_SERVICE_CONTROL_H_
