// The process-wide structured logger: one JSON object per line on standard
// error with "time" (local, RFC 3339 with fractional seconds and the zone
// offset), "level", "msg", then the record's attributes in the order given.
#ifndef CORVELLE_LOG_LOG_H_
#define CORVELLE_LOG_LOG_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/time.h"

namespace corvelle::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute of a record. An error is written as its message text.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(std::int64_t{v}) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}

  std::string_view key;
  std::variant<std::string, std::int64_t, bool> value;
};

// Safe for concurrent use: each record is written with one call of the sink.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<SystemTime()>;

  // Writes to standard error at the INFO threshold.
  Logger();
  Logger(Level threshold, Sink sink, Clock clock);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs);
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, attrs);
  }

 private:
  const Level threshold_;
  const Sink sink_;
  const Clock clock_;
  std::mutex mu_;  // keeps lines whole when the sink is not atomic
};

}  // namespace corvelle::log

#endif  // CORVELLE_LOG_LOG_H_
