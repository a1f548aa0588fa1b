/*
 * Settles the data directory first, so a directory that cannot be written fails Load before any
 * variable is read. DataDir tries SIGNAGE_DATA_DIR alone, or else the candidates and then the
 * temporary folder, each proved writable by ensureWritable. The remaining settings come from
 * trimmed environment variables with built-in fallbacks.
 */
#include "config/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/path.h"
#include "platform/data_dirs.h"
#include "platform/files.h"
#include "version/version.h"

namespace corvelle::config {
namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// A text of white space only gives an empty view; "  a b \n" gives "a b".
std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e - b + 1);
}

std::string StripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string envOr(const char* name, std::string_view fallback) {
  const char* raw = std::getenv(name);
  // An unset variable is treated like an empty one, so both give the fallback.
  const std::string_view v = Trim(raw ? raw : "");
  return std::string(v.empty() ? fallback : v);
}

Result<std::string> ensureWritable(const std::string& dir) {
  if (Status s = platform::MakeDirs(dir, 0750); !s) return s.error();
  const std::string probe = path::Join(dir, ".write-probe");
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open " + probe);
  // When close fails, the probe is still removed, and both failures come back joined in one error.
  if (::close(fd) != 0) {
    std::optional<Error> close_err = Error::FromErrno("close " + probe);
    std::optional<Error> remove_err;
    if (::unlink(probe.c_str()) != 0) remove_err = Error::FromErrno("remove " + probe);
    return *Error::Join(close_err, remove_err);
  }
  ::unlink(probe.c_str());  // a probe left behind is harmless
  return dir;
}

std::vector<std::string> candidateDataDirs() { return platform::DataDirCandidates(); }

Result<std::string> DataDir() {
  const char* explicit_dir = std::getenv("SIGNAGE_DATA_DIR");
  // A set but empty value counts as unset. Unlike envOr, the value is not trimmed.
  if (explicit_dir != nullptr && *explicit_dir != '\0') {
    return ensureWritable(explicit_dir);
  }
  return firstWritable(candidateDataDirs());
}

Result<std::string> firstWritable(const std::vector<std::string>& candidates) {
  for (const std::string& dir : candidates) {
    if (auto r = ensureWritable(dir); r) return r;  // failures are not reported
  }
  return ensureWritable(path::Join(platform::TempDir(), "corvelle"));
}

Result<Settings> Load() {
  auto dir = DataDir();
  if (!dir) return dir.error();
  Settings s;
  s.DataDir = *dir;
  s.CloudBaseURL = StripTrailingSlashes(envOr("SIGNAGE_CLOUD_URL", kDefaultCloudBaseURL));
  s.ListenAddr = envOr("SIGNAGE_LISTEN_ADDR", kDefaultListenAddr);
  // Falls back to the already stripped CloudBaseURL, so it must come after that assignment.
  s.LandingURL = StripTrailingSlashes(envOr("SIGNAGE_LANDING_URL", s.CloudBaseURL));
  const char* open = std::getenv("SIGNAGE_OPEN_BROWSER");
  // Only exactly "1" turns it on; "true" or " 1" leave it off.
  s.OpenBrowser = open != nullptr && std::string_view(open) == "1";
  s.AgentVersion = std::string(version::kVersion);
  return s;
}

std::string DatabasePath(std::string_view data_dir) {
  return path::Join(data_dir, "agent.db");
}

std::string MediaDir(std::string_view data_dir) {
  return path::Join(data_dir, "media");
}

}  // namespace corvelle::config
