// The agent as a process: flags, exit statuses, start and orderly shutdown.
#include "app/app.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "process.h"
#include "testing.h"

namespace corvelle::app {
namespace {

using testing::ChildProcess;
using namespace std::chrono_literals;

// The service manager's end of the notify protocol: the datagram socket
// named by NOTIFY_SOCKET, to which the agent reports its states.
class NotifySocket {
 public:
  // Binds a datagram socket at the given path and records whether that worked, so tests can assert
  // on bound() before starting the agent.
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most sizeof sun_path - 1 bytes, so the zero-initialized last byte keeps the path
    // terminated; a longer path would be cut short.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The 10-second receive timeout lets Next give up with "(nothing)" instead of blocking the
    // test forever when the agent never reports.
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  // Copying is deleted because two copies would close the same descriptor twice.
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next message, waiting up to 10 seconds; "(nothing)" when none came.
  std::string Next() {
    char buf[512];
    // Each recv takes one whole datagram, so one call yields exactly one notify message; a message
    // over 512 bytes would be truncated.
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(nothing)");
  }

  // Every message already received, each followed by "|".
  std::string Pending() {
    std::string all;
    char buf[512];
    ssize_t n;
    // MSG_DONTWAIT makes recv fail at once on an empty queue, which ends the loop without waiting
    // out the 10-second timeout.
    while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      all += std::string(buf, static_cast<std::size_t>(n)) + "|";
    }
    return all;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(LocalURL, ForListenAddresses) {
  // Wildcard or empty hosts become localhost, IPv6 literals keep their brackets, and specific or
  // named hosts pass through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {":8900", "http://localhost:8900"},
      {"0.0.0.0:8900", "http://localhost:8900"},
      {"[::]:8900", "http://localhost:8900"},
      {"192.168.1.5:8900", "http://192.168.1.5:8900"},
      {"[::1]:8900", "http://[::1]:8900"},
      {"localhost:9000", "http://localhost:9000"},
  };
  for (const auto& [addr, want] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(localURL(addr), want);
  }
}

TEST(BrowserCommand, OpensTheSystemHandlerWithTheURL) {
  const auto cmd = browserCommand("http://localhost:8900");
  EXPECT_EQ(cmd.program, "xdg-open");
  EXPECT_EQ(cmd.args, std::vector<std::string>{"http://localhost:8900"});
}

class AgentProcessTest : public ::testing::Test {
 protected:
  // Each child gets the same data directory under the temporary directory, so DatabaseClosed can
  // look for the database files there.
  std::map<std::string, std::string> Env(std::uint16_t port) {
    return {{"SIGNAGE_DATA_DIR", dir_.Join("data")},
            {"SIGNAGE_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
            {"SIGNAGE_OPEN_BROWSER", ""}};
  }
  // Requiring the database file to exist keeps a run that never created it from counting as
  // closed.
  bool DatabaseClosed() const {
    // Closing the last connection checkpoints and removes the write-ahead log.
    return std::filesystem::exists(dir_.Join("data/agent.db")) &&
           !std::filesystem::exists(dir_.Join("data/agent.db-wal"));
  }
  testing::TempDir dir_;
};

TEST_F(AgentProcessTest, VersionFlagPrintsOneLineAndTouchesNothing) {
  // The three spellings cover a single dash, a double dash and an explicit true value; each must
  // print the same single line.
  for (const char* flag : {"-version", "--version", "-version=true"}) {
    SCOPED_TRACE(flag);
    ChildProcess p(testing::AgentBinary(), {flag}, Env(1));
    EXPECT_EQ(p.Wait(10s), 0);
    EXPECT_EQ(p.Stdout(), "0.0.4 (unknown)\n");
    EXPECT_EQ(p.Stderr(), "");
  }
  // No data directory afterwards shows the version flag returned before any setup touched the
  // disk.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("data")));
}

TEST_F(AgentProcessTest, UsageAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stderr_has;
  };
  // Bad flags end with status 2 and help requests with 0; each writes only to stderr, which the
  // loop checks with a substring search.
  const Case cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version"},
      {{"-h"}, 0, "print version and exit"},
      {{"-help"}, 0, "  -version\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ChildProcess p(testing::AgentBinary(), c.args, Env(1));
    EXPECT_EQ(p.Wait(10s), c.status);
    EXPECT_NE(p.Stderr().find(c.stderr_has), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stdout(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("data")));
}

TEST_F(AgentProcessTest, InterruptShutsDownInOrderAndExitsZero) {
  // Each signal gets a fresh process on a fresh port, and each pass checks on its own that the
  // database was closed.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const auto port = testing::FreePort();
    ChildProcess p(testing::AgentBinary(), {}, Env(port));
    // The onboarding log line is the readiness signal; the health request only runs after it
    // appears.
    ASSERT_TRUE(p.WaitForLog("\"msg\":\"onboarding available\"", 20s)) << p.Stderr();
    testing::HttpClient client(port);
    auto health = client.Get("/healthz");
    ASSERT_TRUE(health.ok());
    EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
    p.Signal(sig);
    EXPECT_EQ(p.Wait(15s), 0) << p.Stderr();
    const std::string log = p.Stderr();
    EXPECT_NE(log.find("\"msg\":\"shutting down\"}"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_TRUE(DatabaseClosed());
  }
}

TEST_F(AgentProcessTest, PortInUseEndsWithAnErrorAndClosesTheDatabase) {
  // Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads
  // back.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket keeps listening so that the agent's own bind on the same port fails.
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  ChildProcess p(testing::AgentBinary(), {}, Env(port));
  EXPECT_EQ(p.Wait(20s), 1);
  // Closed only after the agent has exited, so the port stays taken for the whole run.
  close(fd);
  const std::string log = p.Stderr();
  const auto started = log.find("\"msg\":\"agent started\",\"version\":\"0.0.4\",\"listen\":\"127.0.0.1:");
  const auto onboarding = log.find("\"msg\":\"onboarding available\",\"url\":\"http://127.0.0.1:");
  const auto stopped = log.find(
      "\"level\":\"ERROR\",\"msg\":\"agent stopped with an error\",\"error\":\"listen tcp "
      "127.0.0.1:" + std::to_string(port) + ": bind: Address already in use\"");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(onboarding, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  // The order shows the bind failure came after startup logging; no "shutting down" line appears
  // because no signal was sent.
  EXPECT_LT(started, onboarding);
  EXPECT_LT(onboarding, stopped);
  EXPECT_EQ(log.find("shutting down"), std::string::npos);
  EXPECT_TRUE(DatabaseClosed());
}

TEST_F(AgentProcessTest, UnusableDataDirectoryStopsTheStart) {
  // A regular file as the parent of the data path makes creating the directory fail, which the
  // agent reports as a mkdir error.
  testing::WriteFile(dir_.Join("file"), "x");
  auto env = Env(testing::FreePort());
  env["SIGNAGE_DATA_DIR"] = dir_.Join("file/data");
  ChildProcess p(testing::AgentBinary(), {}, env);
  EXPECT_EQ(p.Wait(10s), 1);
  EXPECT_NE(p.Stderr().find("\"msg\":\"could not load settings\",\"error\":\"mkdir "),
            std::string::npos)
      << p.Stderr();
}

// Under systemd (Type=notify) the agent reports its states on NOTIFY_SOCKET
// and treats SIGTERM as the Stop request.
TEST_F(AgentProcessTest, ServiceModeSpeaksTheNotifyProtocol) {
  NotifySocket notify(dir_.Join("notify.sock"));
  ASSERT_TRUE(notify.bound());
  auto next = [&notify] { return notify.Next(); };

  const auto port = testing::FreePort();
  auto env = Env(port);
  env["NOTIFY_SOCKET"] = notify.path();
  ChildProcess p(testing::AgentBinary(), {}, env);
  // Messages are compared in arrival order; a missing one shows up as "(nothing)" after the
  // timeout.
  EXPECT_EQ(next(), "STATUS=starting");
  EXPECT_EQ(next(), "READY=1\nSTATUS=running");
  ASSERT_TRUE(p.WaitForLog("\"msg\":\"onboarding available\"", 20s)) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(next(), "STATUS=stopped");
  EXPECT_EQ(next(), "STATUS=stopped with exit code 0");
  EXPECT_EQ(p.Wait(15s), 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("\"msg\":\"shutting down\"}"), std::string::npos);
  EXPECT_TRUE(DatabaseClosed());
}

// A run that fails by itself under the service manager ends the service with
// exit code 1; the process itself ends normally.
TEST_F(AgentProcessTest, ServiceModeReportsAFailedRun) {
  NotifySocket notify(dir_.Join("notify.sock"));
  ASSERT_TRUE(notify.bound());
  auto env = Env(testing::FreePort());
  env["NOTIFY_SOCKET"] = notify.path();
  // A non-numeric port makes the run fail on its own, with no signal involved.
  env["SIGNAGE_LISTEN_ADDR"] = "127.0.0.1:not-a-port";
  ChildProcess p(testing::AgentBinary(), {}, env);
  // The process exits 0 although its run failed; the failure is only visible in the notify message
  // and the log checked below.
  EXPECT_EQ(p.Wait(15s), 0);
  // Pending suffices here because the process has already ended, so every message it sent is
  // queued.
  const std::string all = notify.Pending();
  EXPECT_NE(all.find("STATUS=stopped with exit code 1"), std::string::npos) << all;
  EXPECT_NE(p.Stderr().find("\"msg\":\"service stopped with an error\""), std::string::npos)
      << p.Stderr();
}

}  // namespace
}  // namespace corvelle::app
