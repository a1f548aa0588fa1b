/*
 * Writes one JSON object per line for each message at or above the threshold: the time from the
 * injected clock, the level and the message, then each attribute as a string, integer or boolean.
 * The whole line is built before the mutex is taken, so concurrent calls hand the sink complete
 * lines one at a time.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>

#include "base/json.h"

namespace corvelle::log {
namespace {

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    // Loops over partial writes and retries on EINTR. Any other error, or a zero-byte write, drops
    // the rest of the line.
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Logger::Logger()
    : Logger(Level::kInfo, WriteStderr,
             [] { return std::chrono::system_clock::now(); }) {}

Logger::Logger(Level threshold, Sink sink, Clock clock)
    : threshold_(threshold), sink_(std::move(sink)), clock_(std::move(clock)) {}

void Logger::Log(Level level, std::string_view msg,
                 std::initializer_list<Attr> attrs) {
  // Levels compare by their underlying integer values.
  if (static_cast<int>(level) < static_cast<int>(threshold_)) return;
  std::string line = "{\"time\":";
  json::EncodeString(FormatRFC3339NanoLocal(clock_()), line);
  line += ",\"level\":";
  json::EncodeString(LevelText(level), line);
  line += ",\"msg\":";
  json::EncodeString(msg, line);
  for (const Attr& a : attrs) {
    line += ',';
    json::EncodeString(a.key, line);
    line += ':';
    if (const auto* s = std::get_if<std::string>(&a.value)) {
      json::EncodeString(*s, line);
    } else if (const auto* i = std::get_if<std::int64_t>(&a.value)) {
      line += std::to_string(*i);
    } else {
      // A value that is neither a string nor an int64 is read as a bool.
      line += std::get<bool>(a.value) ? "true" : "false";
    }
  }
  line += "}\n";
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace corvelle::log
