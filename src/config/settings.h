// Start-up settings, read once from the environment, and the data directory
// that holds the database and the media folder.
#ifndef CORVELLE_CONFIG_SETTINGS_H_
#define CORVELLE_CONFIG_SETTINGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvelle::config {

// The release service's built-in base URL: an HTTPS origin under a reserved
// name that never resolves, so an install that is not told otherwise sends no
// traffic anywhere. SIGNAGE_CLOUD_URL points it at the real service.
inline constexpr std::string_view kDefaultCloudBaseURL =
    "https://releases.corvelle.invalid";
inline constexpr std::string_view kDefaultListenAddr = "0.0.0.0:8900";

// A plain value, copied into the objects that need it; never changed after Load.
struct Settings {
  std::string DataDir;       // as probed: not cleaned, not made absolute
  std::string ListenAddr;    // host:port
  std::string CloudBaseURL;  // without trailing slashes
  std::string LandingURL;    // without trailing slashes
  std::string AgentVersion;
  bool OpenBrowser = false;
};

// Reads every setting. The only failure is a data directory that cannot be
// settled; its error text names the failed step.
Result<Settings> Load();

// Settles the data directory: SIGNAGE_DATA_DIR when set (no fallback), else
// the first writable candidate, else the temporary folder joined with
// "corvelle".
Result<std::string> DataDir();

// The candidate directories in order (possibly empty).
std::vector<std::string> candidateDataDirs();

// The first candidate that ensureWritable accepts; when none does, the
// temporary folder joined with "corvelle", or that folder's error.
Result<std::string> firstWritable(const std::vector<std::string>& candidates);

// Creates the directory with its parents (0750) and proves it writable with a
// ".write-probe" file that is removed again. Returns the path unchanged.
Result<std::string> ensureWritable(const std::string& dir);

// The variable's value without surrounding white space, or the fallback when
// that is empty.
std::string envOr(const char* name, std::string_view fallback);

// The database file and the media folder inside a data directory.
std::string DatabasePath(std::string_view data_dir);
std::string MediaDir(std::string_view data_dir);

}  // namespace corvelle::config

#endif  // CORVELLE_CONFIG_SETTINGS_H_
