// Time texts used across the project: RFC 3339 in UTC with whole or
// fractional seconds, and local time with the zone offset for log lines.
#ifndef CORVELLE_BASE_TIME_H_
#define CORVELLE_BASE_TIME_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace corvelle {

using SystemTime = std::chrono::system_clock::time_point;

// Whole seconds since the Unix epoch, rounded toward the past.
std::int64_t UnixSeconds(SystemTime t);
SystemTime FromUnixSeconds(std::int64_t seconds);

// "2026-05-01T10:15:30Z": UTC, the fraction of the second dropped.
std::string FormatRFC3339(SystemTime t);
// "2026-05-01T10:15:30.12Z": UTC, up to nine fractional digits with trailing
// zeros dropped, none when the fraction is zero.
std::string FormatRFC3339Nano(SystemTime t);
// "2026-05-01T12:15:30.12+02:00": the machine's local time, fraction as above,
// and the zone offset ("Z" when the offset is zero).
std::string FormatRFC3339NanoLocal(SystemTime t);

}  // namespace corvelle

#endif  // CORVELLE_BASE_TIME_H_
