// The real agent binary as a child process: killed with SIGKILL in the
// middle of an upload and started again, it has no row without its file and
// no incomplete file under an ad's id, and it sweeps the cut-off upload.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/json/parse.hpp>

#include "platform/sha256.h"
#include "process.h"
#include "socket.h"
#include "store/store.h"
#include "testing.h"

namespace corvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBoundary = "agent-process-test-boundary";

// The agent over a data directory, started and waited for until it answers.
std::unique_ptr<testing::ChildProcess> StartAgent(const std::string& data, std::uint16_t port) {
  auto agent = std::make_unique<testing::ChildProcess>(
      testing::AgentBinary(), std::vector<std::string>{},
      std::map<std::string, std::string>{
          {"SIGNAGE_DATA_DIR", data},
          {"SIGNAGE_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"SIGNAGE_CLOUD_URL", "http://127.0.0.1:9"},
          {"SIGNAGE_OPEN_BROWSER", ""}});
  if (!agent->WaitForLog("\"msg\":\"onboarding available\"", 60s)) return nullptr;
  // The log line may come a moment before the listener is bound.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    testing::HttpClient client(port);
    auto health = client.Get("/healthz");
    if (health.ok() && health->status == 200) return agent;
  }
  return nullptr;
}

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

TEST(UploadCrashTest, KilledMidUploadLeavesNoHalfAd) {
  testing::TempDir dir;
  const std::string data = dir.Join("data");
  const std::string media = data + "/media";
  const std::uint16_t port = testing::FreePort();
  const std::string form_type = std::string("multipart/form-data; boundary=") + kBoundary;

  std::string first_id;
  const std::string first_bytes(300000, 'k');
  {
    auto agent = StartAgent(data, port);
    ASSERT_TRUE(agent);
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
    agent->Signal(SIGKILL);
    EXPECT_EQ(agent->Wait(10s), 128 + SIGKILL);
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
    auto agent = StartAgent(data, port);
    ASSERT_TRUE(agent);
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
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(15s), 0) << agent->Stderr();
  }
}

}  // namespace
}  // namespace corvelle
