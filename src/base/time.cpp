/*
 * Formats system-clock times as RFC 3339 text. Split turns the time into whole seconds and a
 * non-negative nanosecond part. Format then breaks the seconds into calendar fields in UTC or
 * local time and appends the optional fraction and the zone suffix.
 */
#include "base/time.h"

#include <time.h>

#include <cstdio>

namespace corvelle {
namespace {

// Splits t into whole seconds (toward the past) and nanoseconds 0..999999999.
void Split(SystemTime t, std::int64_t* secs, std::int64_t* nanos) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
          .count();
  *secs = ns / 1'000'000'000;
  *nanos = ns % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch need a borrow: -1.5 s gives -1 and
  // -500000000, corrected to -2 and 500000000.
  if (*nanos < 0) {
    *nanos += 1'000'000'000;
    *secs -= 1;
  }
}

std::string Fraction(std::int64_t nanos) {
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string Civil(const struct tm& tm) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Format(SystemTime t, bool with_fraction, bool local) {
  std::int64_t secs = 0, nanos = 0;
  Split(t, &secs, &nanos);
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  std::string out = Civil(tm);
  if (with_fraction) out += Fraction(nanos);
  // tm_gmtoff is seconds east of UTC; e.g. -5400 is written "-01:30", and any seconds beyond whole
  // minutes are dropped.
  const long offset = local ? tm.tm_gmtoff : 0;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long abs = offset < 0 ? -offset : offset;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                  abs / 3600, (abs / 60) % 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::int64_t UnixSeconds(SystemTime t) {
  std::int64_t secs = 0, nanos = 0;
  Split(t, &secs, &nanos);
  return secs;
}

SystemTime FromUnixSeconds(std::int64_t seconds) {
  return SystemTime(std::chrono::seconds(seconds));
}

std::string FormatRFC3339(SystemTime t) { return Format(t, false, false); }
std::string FormatRFC3339Nano(SystemTime t) { return Format(t, true, false); }
std::string FormatRFC3339NanoLocal(SystemTime t) { return Format(t, true, true); }

}  // namespace corvelle
