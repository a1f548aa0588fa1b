// Opening a URL in the user's default browser.
#ifndef CORVELLE_PLATFORM_BROWSER_H_
#define CORVELLE_PLATFORM_BROWSER_H_

#include <string>
#include <vector>

#include "base/result.h"

namespace corvelle::platform {

// A command line: the program and its arguments, built but not started.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// The system's URL handler applied to the URL (xdg-open on Linux).
Command BrowserCommand(const std::string& url);

// Starts the command with its standard output and standard error both on the
// host's standard error, without waiting for it; it never stays a zombie.
// Fails only when the command cannot be started.
Status StartDetached(const Command& command);

}  // namespace corvelle::platform

#endif  // CORVELLE_PLATFORM_BROWSER_H_
