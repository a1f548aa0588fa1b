// Settings from the environment and the choice of the data directory.
#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testing.h"

namespace corvelle::config {
namespace {

const char* const kVariables[] = {
    "SIGNAGE_DATA_DIR", "SIGNAGE_LISTEN_ADDR", "SIGNAGE_CLOUD_URL", "SIGNAGE_LANDING_URL",
    "SIGNAGE_OPEN_BROWSER", "ProgramData", "ALLUSERSPROFILE", "LOCALAPPDATA",
    "STATE_DIRECTORY", "XDG_DATA_HOME", "HOME", "TMPDIR"};

// Clears the variables the settings read and restores them afterwards.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
    // Keep the candidates away from the real machine.
    setenv("HOME", dir_.Join("home").c_str(), 1);
    setenv("TMPDIR", dir_.Join("tmp").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : kVariables) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  static bool IsDir(const std::string& p) { return std::filesystem::is_directory(p); }
  static bool Exists(const std::string& p) { return std::filesystem::exists(p); }

  testing::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(EnvTest, ExplicitDataDirIsProbedAndLeftClean) {
  const std::string dir = dir_.Join("a/b/c");
  setenv("SIGNAGE_DATA_DIR", dir.c_str(), 1);
  auto s = Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->DataDir, dir);
  EXPECT_TRUE(IsDir(dir));
  EXPECT_FALSE(Exists(dir + "/.write-probe"));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0750, 0u);
}

TEST_F(EnvTest, ExplicitDataDirKeepsBlanksAndHasNoFallback) {
  setenv("ProgramData", dir_.Join("pd").c_str(), 1);
  testing::WriteFile(dir_.Join("file"), "x");
  setenv("SIGNAGE_DATA_DIR", dir_.Join("file/sub").c_str(), 1);
  auto s = Load();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("Not a directory"), std::string::npos) << s.error().message();
  EXPECT_FALSE(Exists(dir_.Join("pd")));

  const std::string blanks = dir_.Join(" padded ");
  setenv("SIGNAGE_DATA_DIR", blanks.c_str(), 1);
  auto p = Load();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->DataDir, blanks);
  EXPECT_TRUE(IsDir(blanks));
}

TEST_F(EnvTest, StaleProbeIsRemoved) {
  const std::string dir = dir_.Join("stale");
  std::filesystem::create_directories(dir);
  testing::WriteFile(dir + "/.write-probe", "old");
  auto r = ensureWritable(dir);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(Exists(dir + "/.write-probe"));
}

TEST_F(EnvTest, CandidatesInOrderThenTheTemporaryFolder) {
  setenv("ProgramData", dir_.Join("pd").c_str(), 1);
  setenv("ALLUSERSPROFILE", dir_.Join("all").c_str(), 1);
  setenv("LOCALAPPDATA", dir_.Join("local").c_str(), 1);
  setenv("STATE_DIRECTORY", (dir_.Join("state") + ":" + dir_.Join("other")).c_str(), 1);
  setenv("XDG_DATA_HOME", dir_.Join("xdg").c_str(), 1);
  const std::vector<std::string> want = {
      dir_.Join("pd/Corvelle"), dir_.Join("all/Corvelle"), dir_.Join("local/Corvelle"),
      dir_.Join("state"), "/var/lib/corvelle", dir_.Join("xdg/corvelle")};
  EXPECT_EQ(candidateDataDirs(), want);

  auto first = DataDir();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, dir_.Join("pd/Corvelle"));
}

TEST_F(EnvTest, UnwritableCandidatesFallToTemporaryFolder) {
  // Both candidates lie below a regular file, so neither can be created.
  testing::WriteFile(dir_.Join("blocker"), "x");
  const std::vector<std::string> blocked = {dir_.Join("blocker/a"), dir_.Join("blocker/b")};
  auto dir = firstWritable(blocked);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, dir_.Join("tmp/corvelle"));
  EXPECT_EQ(*firstWritable({}), dir_.Join("tmp/corvelle"));

  // When the temporary folder fails too, its failure is the answer.
  setenv("TMPDIR", dir_.Join("blocker").c_str(), 1);
  auto none = firstWritable(blocked);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find(dir_.Join("blocker")), std::string::npos)
      << none.error().message();
}

struct ValueCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  std::string listen, cloud, landing;
  bool open_browser;
};

TEST_F(EnvTest, VariableRules) {
  const ValueCase cases[] = {
      {"defaults", {}, "0.0.0.0:8900", "https://releases.corvelle.invalid",
       "https://releases.corvelle.invalid", false},
      {"blank listen address", {{"SIGNAGE_LISTEN_ADDR", "  \t "}}, "0.0.0.0:8900",
       "https://releases.corvelle.invalid", "https://releases.corvelle.invalid", false},
      {"trimmed listen address", {{"SIGNAGE_LISTEN_ADDR", " :9000 "}}, ":9000",
       "https://releases.corvelle.invalid", "https://releases.corvelle.invalid", false},
      {"cloud url slashes", {{"SIGNAGE_CLOUD_URL", " https://r.example// "}}, "0.0.0.0:8900",
       "https://r.example", "https://r.example", false},
      {"landing url of its own", {{"SIGNAGE_LANDING_URL", "https://get.example/"}},
       "0.0.0.0:8900", "https://releases.corvelle.invalid", "https://get.example", false},
      {"open browser 1", {{"SIGNAGE_OPEN_BROWSER", "1"}}, "0.0.0.0:8900",
       "https://releases.corvelle.invalid", "https://releases.corvelle.invalid", true},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : {"SIGNAGE_LISTEN_ADDR", "SIGNAGE_CLOUD_URL", "SIGNAGE_LANDING_URL",
                          "SIGNAGE_OPEN_BROWSER"}) {
      unsetenv(v);
    }
    setenv("SIGNAGE_DATA_DIR", dir_.Join("data").c_str(), 1);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    auto s = Load();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->ListenAddr, c.listen);
    EXPECT_EQ(s->CloudBaseURL, c.cloud);
    EXPECT_EQ(s->LandingURL, c.landing);
    EXPECT_EQ(s->OpenBrowser, c.open_browser);
    EXPECT_EQ(s->AgentVersion, "0.0.4");
  }
  for (const char* no : {"true", "TRUE", "01", " 1", "yes"}) {
    SCOPED_TRACE(no);
    setenv("SIGNAGE_OPEN_BROWSER", no, 1);
    auto s = Load();
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(s->OpenBrowser);
  }
}

TEST(Paths, JoinedAndCleaned) {
  EXPECT_EQ(DatabasePath("/data//x/"), "/data/x/agent.db");
  EXPECT_EQ(MediaDir("rel/./a/../b"), "rel/b/media");
}

}  // namespace
}  // namespace corvelle::config
