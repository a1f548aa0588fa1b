// The process's own time zone (TZ) set for tests that must show that nothing
// depends on it: schedules are evaluated in the host zone they carry.
#ifndef CORVELLE_TESTS_TESTING_PROCESS_ZONE_H_
#define CORVELLE_TESTS_TESTING_PROCESS_ZONE_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace corvelle::testing {

// Sets the process's zone for the current scope, and restores it after.
class ScopedProcessZone {
 public:
  explicit ScopedProcessZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) saved_ = old;
    Set(tz);
  }
  ~ScopedProcessZone() { Set(saved_ ? saved_->c_str() : nullptr); }

  static void Set(const char* tz) {
    if (tz) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Runs the whole test program with the process at UTC+14, far from every
// zone the tests use, so that any use of the process zone shows. Register it
// once per program: AddGlobalTestEnvironment(new FarAwayProcessZone).
class FarAwayProcessZone : public ::testing::Environment {
 public:
  void SetUp() override { ScopedProcessZone::Set("Pacific/Kiritimati"); }
};

}  // namespace corvelle::testing

#endif  // CORVELLE_TESTS_TESTING_PROCESS_ZONE_H_
