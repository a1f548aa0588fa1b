/*
 * Tests LoadZone, which maps zone names to cctz time zones. A global environment points TZDIR at
 * an empty folder before any test runs, so each zone loaded here must come from data built into
 * the program. ScopedTZ swaps the TZ variable for the Local cases. Offsets are read at noon UTC in
 * mid-January and on the first of July, which fall on opposite sides of daylight saving in both
 * hemispheres.
 */
#include "platform/zones.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvelle::platform {
namespace {

namespace fs = std::filesystem;

// Hides the machine's zone database from cctz for the whole program: TZDIR
// names an empty folder before the first zone is loaded.
class HiddenZoneDatabase : public testing::Environment {
 public:
  void SetUp() override {
    // The process ID in the name keeps runs going at the same time from sharing or removing each
    // other's folder.
    dir_ = fs::temp_directory_path() /
           ("corvelle-empty-tzdir-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("TZDIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};
// Registering during static initialization makes SetUp run before the first test loads a zone.
testing::Environment* const kHidden =
    testing::AddGlobalTestEnvironment(new HiddenZoneDatabase);

// Sets TZ for one scope and restores it after.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* value) {
    // The value is copied because setenv below may change what getenv's pointer refers to.
    if (const char* old = ::getenv("TZ")) saved_ = old;
    if (value)
      ::setenv("TZ", value, 1);
    else
      ::unsetenv("TZ");
  }
  ~ScopedTZ() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
  }

 private:
  std::optional<std::string> saved_;
};

// The UTC offset in seconds of a zone at a UTC civil time.
long OffsetAt(const cctz::time_zone& tz, cctz::civil_second utc) {
  // The civil time is read as UTC to get an instant, and the zone's offset is looked up at that
  // instant.
  const auto tp = cctz::convert(utc, cctz::utc_time_zone());
  return tz.lookup(tp).offset;
}

const cctz::civil_second kSummer(2026, 7, 1, 12, 0, 0);
const cctz::civil_second kWinter(2026, 1, 15, 12, 0, 0);

TEST(LoadZone, EmbeddedZonesResolveWithoutTheMachineDatabase) {
  // Confirms the premise: with a populated TZDIR, passing cases could come from the machine
  // instead.
  ASSERT_TRUE(fs::is_empty(::getenv("TZDIR")));
  struct Case {
    const char* name;
    long winter, summer;
  } const cases[] = {
      {"Asia/Karachi", 5 * 3600, 5 * 3600},
      {"America/New_York", -5 * 3600, -4 * 3600},
      {"Europe/Berlin", 1 * 3600, 2 * 3600},
      {"Australia/Sydney", 11 * 3600, 10 * 3600},
      {"Asia/Kolkata", 5 * 3600 + 1800, 5 * 3600 + 1800},
      {"Pacific/Kiritimati", 14 * 3600, 14 * 3600},
      {"Etc/GMT+5", -5 * 3600, -5 * 3600},
      {"US/Eastern", -5 * 3600, -4 * 3600},  // a link to America/New_York
      {"Factory", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tz = LoadZone(c.name);
    ASSERT_TRUE(tz.has_value());
    // name() must echo the requested name, so the link US/Eastern keeps its own name, not its
    // target's.
    EXPECT_EQ(tz->name(), c.name);
    EXPECT_EQ(OffsetAt(*tz, kWinter), c.winter);
    EXPECT_EQ(OffsetAt(*tz, kSummer), c.summer);
  }
}

TEST(LoadZone, EveryNameOfTheSourceDataResolves) {
  // tzdata.zi lists every zone ("Z name ...") and link ("L target name").
  std::ifstream zi(CORVELLE_ZONEINFO_DIR "/tzdata.zi");
  if (!zi) GTEST_SKIP() << "no tzdata.zi beside the zone files";
  std::vector<std::string> names;
  for (std::string line; std::getline(zi, line);) {
    std::istringstream in(line);
    // For a link, b is the link's own name and a its target; lines of other kinds add nothing.
    std::string kind, a, b;
    in >> kind >> a >> b;
    if (kind == "Z") names.push_back(a);
    if (kind == "L") names.push_back(b);
  }
  // More than 500 names keeps an empty or cut-short file from passing trivially.
  ASSERT_GT(names.size(), 500u);
  for (const std::string& name : names) {
    EXPECT_TRUE(LoadZone(name).has_value()) << name;
  }
}

TEST(LoadZone, UTCAndTheEmptyName) {
  for (const char* name : {"", "UTC"}) {
    SCOPED_TRACE(name);
    auto tz = LoadZone(name);
    ASSERT_TRUE(tz.has_value());
    EXPECT_EQ(*tz, cctz::utc_time_zone());
  }
}

TEST(LoadZone, LocalFollowsTheMachineZone) {
  {
    ScopedTZ tz("Asia/Karachi");
    auto local = LoadZone("Local");
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(OffsetAt(*local, kWinter), 5 * 3600);
  }
  {
    // A leading colon in TZ must also be accepted.
    ScopedTZ tz(":America/New_York");
    auto local = LoadZone("Local");
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(OffsetAt(*local, kSummer), -4 * 3600);
  }
  {
    // A machine zone that cannot be read falls back to UTC.
    ScopedTZ tz("Mars/Base");
    auto local = LoadZone("Local");
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(OffsetAt(*local, kSummer), 0);
  }
}

TEST(LoadZone, UnknownNamesAreNotFound) {
  // Path forms, traversal, wrong letter case, padding, bare folders, fixed-offset text and
  // non-zone files of a zoneinfo tree must all fail.
  for (const char* name :
       {"Mars/Base", "../../etc/passwd", "/etc/passwd", "/etc/localtime",
        "Europe/../Europe/Berlin", "europe/berlin", "Europe", "Europe/",
        " Europe/Berlin", "Fixed/UTC+05:00", "posix/Europe/Berlin", "right/UTC",
        "localtime", "posixrules", "zone.tab", "tzdata.zi", "Local/Berlin"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(LoadZone(name).has_value());
  }
}

}  // namespace
}  // namespace corvelle::platform
