// Many idle keep-alive connections against a running agent: how many threads
// and how much memory they cost, and whether a request on a new connection is
// still answered at once.
//
//   idle_connections <path to corvelle-agent> [connections]
//
// Starts the agent on a free port with a temporary data directory, opens the
// connections (each sends one request and then stays open), reads the agent's
// thread count and memory from /proc, times requests on fresh connections,
// then stops the agent with SIGINT and times the shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Binding to port 0 lets the kernel pick an unused loopback port; getsockname reads the number
// back, and the socket is closed again so the agent can bind that port itself.
std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Blocking connect to the agent on loopback; when nothing listens yet it closes the socket and
// returns -1, which the startup loop in main uses to poll until the agent accepts.
int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends GET /healthz and reads one answer; true when it is a 200.
bool Health(int fd) {
  static const char kRequest[] = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";
  // sizeof counts the string's terminating NUL, which must not be sent, hence the -1.
  if (write(fd, kRequest, sizeof kRequest - 1) < 0) return false;
  std::string got;
  char buf[2048];
  // Reads until the healthy body has arrived, so the whole answer is consumed and a keep-alive
  // connection has nothing left pending; a closed connection or a failed read gives false.
  while (got.find("{\"status\":\"ok\"}\n") == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200 ");
}

// Returns the value after "field:" in /proc/<pid>/status with leading spaces and tabs removed, so
// a line "Threads:\t4" gives "4"; "?" when the file or the field is absent.
std::string ProcField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      line = line.substr(field.size() + 1);
      line.erase(0, line.find_first_not_of(" \t"));
      return line;
    }
  }
  return "?";
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corvelle-agent> [connections]\n", argv[0]);
    return 2;
  }
  // atoi gives 0 for a non-numeric argument, in which case no idle connections are opened.
  const int n = argc > 2 ? std::atoi(argv[2]) : 1000;
  // Each idle connection holds one descriptor here, so the soft limit is raised to the hard limit
  // before opening them.
  struct rlimit lim {};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  // mkdtemp rewrites the XXXXXX in place; the directory is passed to the agent and removed with rm
  // -rf at the end.
  char dir_tmpl[] = "/tmp/corvelle-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  const std::uint16_t port = FreePort();
  const pid_t pid = fork();
  // Child: the agent reads its data directory and listen address from the environment; its stderr
  // is silenced, and 127 is the exit code when exec fails.
  if (pid == 0) {
    setenv("SIGNAGE_DATA_DIR", dir.c_str(), 1);
    setenv("SIGNAGE_LISTEN_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    freopen("/dev/null", "w", stderr);
    execl(argv[1], argv[1], static_cast<char*>(nullptr));
    _exit(127);
  }
  int probe = -1;
  // Up to 500 tries 10 ms apart, about five seconds, for the agent to start accepting.
  for (int i = 0; i < 500 && probe < 0; ++i) {
    probe = Connect(port);
    if (probe < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (probe < 0 || !Health(probe)) {
    std::fprintf(stderr, "agent did not come up\n");
    kill(pid, SIGKILL);
    return 1;
  }
  close(probe);
  // Baseline figures, read after the probe is closed, with no client connection open.
  const std::string threads_idle = ProcField(pid, "Threads");
  const std::string rss_idle = ProcField(pid, "VmRSS");

  std::vector<int> idle;
  const auto open_start = Clock::now();
  // Stops at the first failure, so idle.size() reports how many connections actually stayed open.
  for (int i = 0; i < n; ++i) {
    const int fd = Connect(port);
    if (fd < 0 || !Health(fd)) {
      std::fprintf(stderr, "connection %d failed\n", i);
      break;
    }
    idle.push_back(fd);
  }
  const auto open_time = Clock::now() - open_start;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<double> fresh;
  // Each of the 50 samples includes connecting and the health exchange; failed ones are still
  // timed and counted.
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    const int fd = Connect(port);
    const bool ok = fd >= 0 && Health(fd);
    fresh.push_back(Ms(Clock::now() - t0));
    if (fd >= 0) close(fd);
    if (!ok) std::fprintf(stderr, "fresh request failed\n");
  }
  // Sorted so indices give percentiles: with 50 samples the median is index 25 and p99 is
  // 50*99/100 = 49, the same element as the maximum.
  std::sort(fresh.begin(), fresh.end());

  std::printf("idle keep-alive connections: %zu (opened in %.0f ms)\n", idle.size(), Ms(open_time));
  std::printf("agent threads: %s before, %s with the connections open\n", threads_idle.c_str(),
              ProcField(pid, "Threads").c_str());
  std::printf("agent memory (VmRSS): %s before, %s with the connections open\n",
              rss_idle.c_str(), ProcField(pid, "VmRSS").c_str());
  std::printf("request on a new connection: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              fresh[fresh.size() / 2], fresh[fresh.size() * 99 / 100], fresh.back());

  const auto stop_start = Clock::now();
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 stands for an agent that did not exit normally, such as one ended by a signal.
  std::printf("shutdown with the connections open: %.0f ms, exit status %d\n",
              Ms(Clock::now() - stop_start), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  // Idle connections are closed only after the agent has exited, so the shutdown above was timed
  // with them open.
  for (int fd : idle) close(fd);
  std::string rm = "rm -rf " + dir;
  // The exit code reflects only whether the data directory was removed.
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
