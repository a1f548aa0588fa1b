/*
 * Runs the agent's run function either under the system's service manager or directly in a
 * console. Under the service manager, Execute starts the run function on its own thread and then
 * waits on one condition variable for whichever comes first: the run function's result or a
 * control request. Execute owns the stop_source it hands the run function. The Cleanup guard fires
 * it and joins the thread on every way out, so Execute never returns while the run function is
 * still running.
 */
#include "service/service.h"

#include <thread>

#include "platform/interrupt.h"

namespace corvelle::service {

using platform::ChangeRequest;
using platform::ServiceCommand;
using platform::ServiceState;

platform::ExecuteResult handler::Execute(std::span<const std::string>,
                                         Channel<ChangeRequest>& requests,
                                         platform::ControlChannel& status) {
  status.Report({ServiceState::kStartPending, 0});

  std::stop_source stop;  // its own signal, fired on every way out
  // The result queue shares the request queue's lock, so one wait sees both.
  Channel<Status> result(1, requests.waker());
  // The thread is given stop's token rather than the jthread's own token, so the jthread's
  // destructor would not signal the run function. Cleanup does that instead.
  std::jthread task([this, &result, token = stop.get_token()] {
    // This is the only send on a channel of capacity one, so it cannot find the channel full.
    result.TrySend(start_(token));
  });
  // Cleanup is declared after task, so it is destroyed first and requests the stop before joining.
  struct Cleanup {
    std::stop_source& stop;
    std::jthread& task;
    ~Cleanup() {
      stop.request_stop();
      if (task.joinable()) task.join();
    }
  } cleanup{stop, task};

  status.Report({ServiceState::kRunning, platform::kAcceptStop | platform::kAcceptShutdown});

  const auto& waker = requests.waker();
  for (;;) {
    std::unique_lock lock(waker->mu);
    // Both queues share the waker's mutex and condition variable, so a send to either one wakes
    // this wait.
    waker->cv.wait(lock, [&] { return result.ReadyLocked() || requests.ReadyLocked(); });
    // The result is checked first. If the run function has ended and a request is also queued, the
    // run function's end decides the exit code.
    if (result.ReadyLocked()) {
      const Status s = result.TakeLocked();
      lock.unlock();
      if (!s) {
        log_.Error("service stopped with an error", {{"error", s.error()}});
        return {false, 1};
      }
      return {false, 0};
    }
    const ChangeRequest req = requests.TakeLocked();
    lock.unlock();
    switch (req.command) {
      case ServiceCommand::kInterrogate:
        status.Report(req.current_status);
        break;
      case ServiceCommand::kStop:
      case ServiceCommand::kShutdown:
        status.Report({ServiceState::kStopPending, 0});
        // Execute fires the signal and then blocks until the run function reports. There is no
        // time limit on that wait.
        stop.request_stop();
        (void)result.Receive();  // an error during the stop is not reported
        return {false, 0};
      default:
        break;
    }
  }
}

Status Run(log::Logger& log, const RunFunction& run) {
  auto is_service = platform::IsService();
  // A failure to detect whether the process runs as a service is returned unchanged, and nothing
  // is run.
  if (!is_service) return is_service.error();
  if (*is_service) {
    handler h(log, run);
    return platform::RunServiceDispatcher(
        kServiceName, [&h](Channel<ChangeRequest>& requests, platform::ControlChannel& status) {
          return h.Execute({}, requests, status);
        });
  }
  std::stop_source stop;
  Status result;
  {
    // The console interrupt is scoped to the block, so it can fire the signal only while run is
    // executing.
    platform::ConsoleInterrupt interrupt(stop);
    result = run(stop.get_token());
  }
  return result;
}

}  // namespace corvelle::service
