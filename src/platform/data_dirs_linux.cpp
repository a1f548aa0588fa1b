#include <cstdlib>

#include "base/path.h"
#include "platform/data_dirs.h"

namespace corvelle::platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::vector<std::string> DataDirCandidates() {
  std::vector<std::string> dirs;
  // The Windows folders are honoured when someone sets them, so one
  // configuration works on both systems.
  for (const char* var : {"ProgramData", "ALLUSERSPROFILE", "LOCALAPPDATA"}) {
    if (std::string v = Env(var); !v.empty()) dirs.push_back(path::Join(v, "Corvelle"));
  }
  // systemd's StateDirectory= hands the service its own folder (several are
  // separated by colons; the first is ours).
  if (std::string v = Env("STATE_DIRECTORY"); !v.empty()) {
    dirs.push_back(v.substr(0, v.find(':')));
  }
  dirs.push_back("/var/lib/corvelle");
  if (std::string v = Env("XDG_DATA_HOME"); !v.empty()) {
    dirs.push_back(path::Join(v, "corvelle"));
  } else if (std::string home = Env("HOME"); !home.empty()) {
    dirs.push_back(path::Join(home, ".local/share/corvelle"));
  }
  return dirs;
}

std::string TempDir() {
  std::string v = Env("TMPDIR");
  return v.empty() ? "/tmp" : v;
}

}  // namespace corvelle::platform
