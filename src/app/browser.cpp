/*
 * Builds the platform's browser-opening command for a URL, or starts it without waiting.
 */
#include "app/app.h"

namespace corvelle::app {

platform::Command browserCommand(const std::string& url) {
  return platform::BrowserCommand(url);
}

Status openBrowser(const std::string& url) {
  return platform::StartDetached(browserCommand(url));
}

}  // namespace corvelle::app
