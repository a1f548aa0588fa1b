#include "fake_release_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "http/server.h"
#include "testing.h"

namespace corvelle::testing {

FakeReleaseService::FakeReleaseService() {
  server_ = std::make_unique<http::HttpServer>("127.0.0.1:0", [this](http::Request& r) {
    Seen seen;
    seen.method = r.method_text;
    seen.target = r.target;
    for (const auto& f : r.headers) {
      seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    seen.at = std::chrono::steady_clock::now();
    http::Response w;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
      w.status = status_;
      w.body.emplace_back(body_);
      delay = delay_;
    }
    cv_.notify_all();
    w.Set("Content-Type", "application/json");
    std::this_thread::sleep_for(delay);
    return w;
  });
  runner_ = std::make_unique<ServerRunner>(
      [this] { return server_->ListenAndServe(); },
      [this](auto deadline) { return server_->Shutdown(deadline); });
  auto port = server_->WaitListening();
  if (!port) std::abort();
  port_ = *port;
}

FakeReleaseService::~FakeReleaseService() { runner_.reset(); }

std::string FakeReleaseService::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeReleaseService::Answer(unsigned status, std::string body,
                                std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  delay_ = delay;
}

std::vector<FakeReleaseService::Seen> FakeReleaseService::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool FakeReleaseService::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

int ListenOnLoopback(std::uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

SilentListener::SilentListener() {
  listen_fd_ = ListenOnLoopback(&port_);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

SilentListener::~SilentListener() {
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
  close(wake_fd_);
  close(listen_fd_);
}

std::string SilentListener::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool SilentListener::WaitForRequest(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [&] { return received_.find("\r\n\r\n") != std::string::npos; });
}

void SilentListener::Loop() {
  std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) fds.push_back({c, POLLIN, 0});
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      } else {
        fds[i].fd = -fds[i].fd - 1;  // closed by the client: keep it, ignore it
        close(-fds[i].fd - 1);
      }
    }
  }
  for (std::size_t i = 2; i < fds.size(); ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);
  }
}

}  // namespace corvelle::testing
