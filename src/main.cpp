// The agent's process entry: the command line, the logger, the settings, and
// the run function handed to the console or service driver.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/app.h"
#include "config/settings.h"
#include "log/log.h"
#include "platform/limits.h"
#include "service/service.h"
#include "version/version.h"

namespace {

using namespace corvelle;

void PrintUsage(const char* program) {
  std::fprintf(stderr, "Usage of %s:\n  -version\n    \tprint version and exit\n", program);
}

// Reads a boolean flag value the way the usual flag syntax does.
bool ParseBool(std::string_view v, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return *out = false, true;
  }
  return false;
}

// Parses -version / --version[=bool], -h / -help. Returns the exit status to
// end with at once, or -1 to go on. Parsing stops at the first argument that
// is not a flag, and after "--"; positional arguments are ignored.
int ParseFlags(int argc, char** argv, bool* version) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      PrintUsage(argv[0]);
      return 0;
    }
    if (name == "version") {
      if (!has_value) {
        *version = true;
      } else if (!ParseBool(value, version)) {
        std::fprintf(stderr, "invalid boolean value \"%.*s\" for -version: parse error\n",
                     static_cast<int>(value.size()), value.data());
        PrintUsage(argv[0]);
        return 2;
      }
      continue;
    }
    std::fprintf(stderr, "flag provided but not defined: -%.*s\n",
                 static_cast<int>(name.size()), name.data());
    PrintUsage(argv[0]);
    return 2;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  bool version = false;
  if (int status = ParseFlags(argc, argv, &version); status >= 0) return status;
  if (version) {
    std::printf("%s\n", version::String().c_str());
    return 0;
  }

  log::Logger log;
  auto settings = config::Load();
  if (!settings) {
    log.Error("could not load settings", {{"error", settings.error()}});
    return 1;
  }
  platform::RaiseOpenFileLimit();

  const config::Settings cfg = *settings;
  auto run = [&log, &cfg](std::stop_token stop) -> Status {
    auto app = app::App::New(stop, log, cfg);
    if (!app) return app.error();
    Status result = (*app)->Run(stop);
    (void)(*app)->Close();  // its own error is dropped; Run's result counts
    return result;
  };
  if (Status s = service::Run(log, run); !s) {
    log.Error("agent stopped with an error", {{"error", s.error()}});
    return 1;
  }
  return 0;
}
