// The real agent binary as a child process: killed with SIGKILL in the
// middle of an upload and started again, it has no row without its file and
// no incomplete file under an ad's id, and it sweeps the cut-off upload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/json/parse.hpp>

#include "platform/sha256.h"
#include "socket.h"
#include "store/store.h"
#include "testing.h"

namespace corvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBoundary = "agent-process-test-boundary";

// One run of the agent binary over a data directory.
class AgentProcess {
 public:
  AgentProcess(const std::string& data_dir, std::uint16_t port, const std::string& log)
      : port_(port) {
    const std::string dir_env = "SIGNAGE_DATA_DIR=" + data_dir;
    const std::string addr_env = "SIGNAGE_LISTEN_ADDR=127.0.0.1:" + std::to_string(port);
    const std::string cloud_env = "SIGNAGE_CLOUD_URL=http://127.0.0.1:9";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const char* argv[] = {CORVELLE_AGENT_BINARY, nullptr};
      const char* envp[] = {dir_env.c_str(), addr_env.c_str(), cloud_env.c_str(),
                            "PATH=/usr/bin:/bin", nullptr};
      ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
      ::_exit(127);
    }
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  // Waits until the health check answers; false when the process ended or
  // never answered within a generous limit.
  bool WaitHealthy() {
    for (auto deadline = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      testing::HttpClient client(port_);
      auto r = client.Get("/healthz");
      if (r.ok() && r->status == 200) return true;
    }
    return false;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or 128 + the signal that ended it.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  const std::uint16_t port_;
  pid_t pid_ = -1;
};

std::string FormHead(const std::string& filename) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         filename + "\"\r\nContent-Type: video/mp4\r\n\r\n";
}
std::string FormTail() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

std::vector<std::string> UploadFiles(const std::string& media) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(media)) {
    if (e.path().filename().string().starts_with("upload-")) names.push_back(e.path());
  }
  return names;
}

TEST(AgentProcessTest, KilledMidUploadLeavesNoHalfAd) {
  testing::TempDir dir;
  const std::string data = dir.Join("data");
  const std::string media = data + "/media";
  const std::string log = dir.Join("agent.log");
  const std::uint16_t port = testing::FreePort();
  const std::string form_type = std::string("multipart/form-data; boundary=") + kBoundary;

  std::string first_id;
  const std::string first_bytes(300000, 'k');
  {
    AgentProcess agent(data, port, log);
    ASSERT_TRUE(agent.WaitHealthy()) << testing::ReadFile(log);
    testing::HttpClient client(port);
    auto r = client.Do("POST", "/api/ads", {{"Content-Type", form_type}},
                       FormHead("first.mp4") + first_bytes + FormTail());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 201u) << r->body;
    first_id = boost::json::parse(r->body).at("id").as_string().c_str();

    // A large upload, sent slowly, killed once its bytes are reaching the
    // media folder.
    testing::RawConnection conn;
    ASSERT_TRUE(conn.Connect(port));
    const std::size_t total = 256u << 20;
    const std::string head = FormHead("big.mp4");
    ASSERT_TRUE(conn.Write("POST /api/ads HTTP/1.1\r\nHost: x\r\nContent-Type: " + form_type +
                           "\r\nContent-Length: " +
                           std::to_string(head.size() + total + FormTail().size()) + "\r\n\r\n" +
                           head));
    const std::string chunk(64 * 1024, 'z');
    bool writing = false;
    for (int i = 0; i < 4000 && !writing; ++i) {
      ASSERT_TRUE(conn.Write(chunk));
      if (i % 16 == 15) {
        for (const std::string& f : UploadFiles(media)) {
          if (fs::file_size(f) >= (1u << 20)) writing = true;
        }
      }
    }
    ASSERT_TRUE(writing) << "the upload never reached the media folder";
    agent.Signal(SIGKILL);
    EXPECT_EQ(agent.Wait(), 128 + SIGKILL);
  }

  // On disk, before any restart: the one complete ad, and besides it only
  // the cut-off temporary file.
  {
    auto store = store::Store::Open({}, data + "/agent.db");
    ASSERT_TRUE(store.ok()) << store.error().message();
    auto ads = (*store)->ListAds({});
    ASSERT_TRUE(ads.ok());
    ASSERT_EQ(ads->size(), 1u);
    EXPECT_EQ((*ads)[0].ID, first_id);
    for (const auto& e : fs::directory_iterator(media)) {
      const std::string name = e.path().filename();
      if (name.starts_with("upload-")) continue;
      auto ad = (*store)->GetAd({}, name);
      ASSERT_TRUE(ad.ok() && ad->has_value()) << "file without a row: " << name;
      const std::string bytes = testing::ReadFile(e.path());
      EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), (*ad)->SizeBytes);
      EXPECT_EQ(platform::Sha256Hex(bytes), (*ad)->SHA256);
    }
    EXPECT_EQ(UploadFiles(media).size(), 1u);
    ASSERT_TRUE((*store)->Close().ok());
  }

  // Started again: the leftover is swept, the ad is served, uploads work.
  {
    AgentProcess agent(data, port, log);
    ASSERT_TRUE(agent.WaitHealthy()) << testing::ReadFile(log);
    EXPECT_TRUE(UploadFiles(media).empty());
    testing::HttpClient client(port);
    auto list = client.Get("/api/ads");
    ASSERT_TRUE(list.ok());
    auto items = boost::json::parse(list->body).at("items").as_array();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("id").as_string(), first_id);
    auto r = client.Do("POST", "/api/ads", {{"Content-Type", form_type}},
                       FormHead("again.mp4") + "again" + FormTail());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 201u) << r->body;
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << testing::ReadFile(log);
  }
}

}  // namespace
}  // namespace corvelle
