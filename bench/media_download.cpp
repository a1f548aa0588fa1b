// Parallel downloads of large files for a fixed time: the media side of
// bench/delivery_bench.sh.
//
//   media_download <port> <connections> <seconds> <path> [<path> ...]
//
// Opens the connections to 127.0.0.1:<port>, each sending GET requests on
// one keep-alive connection, one after the other, for as long as the time
// runs (connection i asks for path i modulo the number of paths). Every
// answer must be a 200 with a Content-Length; the body is read into a
// 256 KiB buffer and dropped, as a client that plays or stores it would
// read it. One thread, epoll. Bytes of downloads still running when the
// time is up count too.
//
// Prints one line: "bytes=<body bytes> seconds=<elapsed> downloads=<complete
// answers> errors=<failed answers or connections>", and exits 1 when there
// was an error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kMaxHeader = 64 * 1024;

struct Conn {
  int fd = -1;
  std::string request;
  std::size_t sent = 0;
  std::string header;        // the answer's header while it arrives
  bool in_body = false;
  std::uint64_t remaining = 0;  // body bytes still to come
};

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Status 200 and the Content-Length of a complete header; false otherwise.
bool ParseHeader(std::string_view head, std::uint64_t& length) {
  if (!head.starts_with("HTTP/1.1 200 ")) return false;
  bool found = false;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && IEquals(line.substr(0, colon), "content-length")) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      found = true;
    }
    pos = end;
  }
  return found;
}

int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <port> <connections> <seconds> <path> [<path> ...]\n",
                 argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int connections = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  std::vector<std::string> paths(argv + 4, argv + argc);
  if (connections <= 0 || seconds <= 0) {
    std::fprintf(stderr, "connections and seconds must be positive\n");
    return 2;
  }

  const int ep = epoll_create1(0);
  std::vector<Conn> conns(static_cast<std::size_t>(connections));
  std::uint64_t bytes = 0, downloads = 0, errors = 0;
  int open = 0;

  auto drop = [&](Conn& c) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    --open;
  };
  auto start_request = [&](Conn& c) {
    c.sent = 0;
    c.header.clear();
    c.in_body = false;
    c.remaining = 0;
  };

  const Clock::time_point begin = Clock::now();
  const Clock::time_point deadline =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (std::size_t i = 0; i < conns.size(); ++i) {
    Conn& c = conns[i];
    c.fd = Connect(port);
    if (c.fd < 0) {
      ++errors;
      continue;
    }
    c.request = "GET " + paths[i % paths.size()] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    start_request(c);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    ++open;
  }

  std::vector<char> buf(kReadBuffer);
  std::vector<epoll_event> events(conns.size());
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()),
                             static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[events[k].data.u64];
      if (c.fd < 0) continue;
      if (c.sent < c.request.size()) {
        const ssize_t w = send(c.fd, c.request.data() + c.sent, c.request.size() - c.sent,
                               MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
          ++errors;
          drop(c);
          continue;
        }
        if (w > 0) c.sent += static_cast<std::size_t>(w);
        if (c.sent == c.request.size()) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = events[k].data.u64;
          epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
        continue;
      }
      const ssize_t r = recv(c.fd, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) {  // closed or failed before the answer was complete
        ++errors;
        drop(c);
        continue;
      }
      std::string_view got(buf.data(), static_cast<std::size_t>(r));
      if (!c.in_body) {
        c.header.append(got);
        const std::size_t end = c.header.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (c.header.size() > kMaxHeader) {
            ++errors;
            drop(c);
          }
          continue;
        }
        if (!ParseHeader(std::string_view(c.header).substr(0, end + 2), c.remaining)) {
          std::fprintf(stderr, "unexpected answer: %s\n", c.header.substr(0, end).c_str());
          ++errors;
          drop(c);
          continue;
        }
        c.in_body = true;
        got = std::string_view(c.header).substr(end + 4);
      }
      if (got.size() > c.remaining) {  // nothing may follow the body unasked
        ++errors;
        drop(c);
        continue;
      }
      bytes += got.size();
      c.remaining -= got.size();
      if (c.remaining > 0) continue;
      ++downloads;
      start_request(c);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.u64 = events[k].data.u64;
      epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  for (Conn& c : conns) {
    if (c.fd >= 0) drop(c);
  }
  close(ep);
  std::printf("bytes=%llu seconds=%.3f downloads=%llu errors=%llu\n",
              static_cast<unsigned long long>(bytes), elapsed,
              static_cast<unsigned long long>(downloads), static_cast<unsigned long long>(errors));
  return errors == 0 ? 0 : 1;
}
