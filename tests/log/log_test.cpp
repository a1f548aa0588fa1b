/*
 * Checks the logger's line format and level filter. An accepted record comes out as one JSON
 * object ending in a newline, with time, level and message first and then the attributes in the
 * order passed. A record below the threshold does not reach the sink. The fixture fixes the
 * process zone, the clock and the sink, so each expected line is compared as exact text.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvelle::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prior TZ is saved before it is overwritten, so TearDown can restore it, or unset it when
    // there was none. tzset after each change makes the C library reread TZ.
    const char* tz = std::getenv("TZ");
    if (tz) saved_tz_ = tz;
    setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no daylight saving
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  Logger Make(Level threshold) {
    // The clock returns a fixed instant plus 123,400,000 ns, which is 0.1234 s. The expected lines
    // show this fraction as .1234, with trailing zeros dropped.
    const SystemTime t = FromUnixSeconds(1777630530) + std::chrono::nanoseconds(123'400'000);
    return Logger(threshold, [this](std::string_view line) { lines_.emplace_back(line); },
                  [t] { return t; });
  }
  std::vector<std::string> lines_;
  std::optional<std::string> saved_tz_;
};

TEST_F(LogTest, OneJsonObjectPerLineWithAttributesInOrder) {
  Logger log = Make(Level::kInfo);
  log.Info("agent started", {{"version", "0.0.4"}, {"listen", ":8900"}, {"n", 3}, {"ok", true}});
  log.Error("agent stopped with an error", {{"error", Error("bind: address <in> use")}});
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            R"({"time":"2026-05-01T15:45:30.1234+05:30","level":"INFO","msg":"agent started",)"
            R"("version":"0.0.4","listen":":8900","n":3,"ok":true})"
            "\n");
  EXPECT_EQ(lines_[1],
            R"({"time":"2026-05-01T15:45:30.1234+05:30","level":"ERROR",)"
            R"("msg":"agent stopped with an error","error":"bind: address \u003cin\u003e use"})"
            "\n");
}

TEST_F(LogTest, RecordsBelowTheThresholdAreDropped) {
  Logger log = Make(Level::kInfo);
  // Debug is under the kInfo threshold and is dropped, while Warn passes. A record with no
  // attributes closes right after msg.
  log.Debug("could not refresh release info", {{"error", Error("x")}});
  log.Warn("could not open a browser");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(R"("level":"WARN","msg":"could not open a browser"})"),
            std::string::npos);
}

}  // namespace
}  // namespace corvelle::log
