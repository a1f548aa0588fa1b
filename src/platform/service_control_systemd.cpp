// systemd binding of the service manager: a Type=notify unit. The process
// runs as a service when systemd hands it NOTIFY_SOCKET; status changes are
// sent as READY=1, STOPPING=1 and STATUS=... datagrams, and SIGTERM (or
// SIGINT) is the Stop request.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/service_control.h"

namespace corvelle::platform {
namespace {

std::string NotifySocketPath() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  return v ? v : "";
}

// Sends one notification datagram; failures are ignored, as sd_notify does.
void Notify(const std::string& socket_path, const std::string& message) {
  if (socket_path.empty() || socket_path.size() >= sizeof(sockaddr_un::sun_path)) return;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr*>(&addr), len);
  close(fd);
}

class SystemdChannel : public ControlChannel {
 public:
  explicit SystemdChannel(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  void Report(const ServiceStatus& status) override {
    {
      std::lock_guard lock(mu_);
      last_ = status;
    }
    switch (status.state) {
      case ServiceState::kStartPending: Notify(socket_path_, "STATUS=starting"); break;
      case ServiceState::kRunning: Notify(socket_path_, "READY=1\nSTATUS=running"); break;
      case ServiceState::kStopPending: Notify(socket_path_, "STOPPING=1\nSTATUS=stopping"); break;
      case ServiceState::kStopped: Notify(socket_path_, "STATUS=stopped"); break;
    }
  }

  ServiceStatus Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  void ReportStopped(std::uint32_t exit_code) {
    Report({ServiceState::kStopped, 0});
    Notify(socket_path_, "STATUS=stopped with exit code " + std::to_string(exit_code));
  }

 private:
  const std::string socket_path_;
  std::mutex mu_;
  ServiceStatus last_;  // guarded by mu_
};

}  // namespace

Result<bool> IsService() { return !NotifySocketPath().empty(); }

Status RunServiceDispatcher(std::string_view, const ServiceHandler& handler) {
  SystemdChannel control(NotifySocketPath());
  Channel<ChangeRequest> requests;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A shell starts background jobs with SIGINT ignored, and an ignored
  // signal never reaches the descriptor below: take it back first.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    return Error("could not block the stop signals");
  }
  const int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  const int wake_fd = eventfd(0, EFD_CLOEXEC);
  if (signal_fd < 0 || wake_fd < 0) return Error::FromErrno("signalfd");

  std::thread watcher([&] {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof info) > 0) {
        requests.TrySend({ServiceCommand::kStop, control.Last()});
      }
    }
  });

  const ExecuteResult result = handler(requests, control);

  const std::uint64_t one = 1;
  if (write(wake_fd, &one, sizeof one) < 0) std::abort();
  watcher.join();
  close(signal_fd);
  close(wake_fd);
  control.ReportStopped(result.exit_code);
  return Ok();
}

}  // namespace corvelle::platform
