#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvelle {
namespace {

using std::chrono::nanoseconds;

TEST(Time, RFC3339Forms) {
  const SystemTime t = FromUnixSeconds(1777630530);  // 2026-05-01T10:15:30Z
  EXPECT_EQ(FormatRFC3339(t), "2026-05-01T10:15:30Z");
  EXPECT_EQ(FormatRFC3339(t + nanoseconds(999'999'999)), "2026-05-01T10:15:30Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-05-01T10:15:30Z");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(120'000'000)),
            "2026-05-01T10:15:30.12Z");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(1)),
            "2026-05-01T10:15:30.000000001Z");
}

TEST(Time, UnixSecondsTruncatesTowardThePast) {
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(10) + nanoseconds(999)), 10);
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(-1) + nanoseconds(1)), -1);
}

TEST(Time, LocalTimeCarriesTheOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Karachi", 1);  // +05:00 all year
  tzset();
  const SystemTime t = FromUnixSeconds(1777630530) + nanoseconds(500'000'000);
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-05-01T15:15:30.5+05:00");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace corvelle
