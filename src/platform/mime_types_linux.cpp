/*
 * Reads all of /etc/mime.types and parses it. A missing or unreadable file gives an empty list.
 */
#include <fstream>
#include <sstream>

#include "platform/mime_types.h"

namespace corvelle::platform {

std::vector<std::pair<std::string, std::string>> SystemMimeTypes() {
  std::ifstream in("/etc/mime.types", std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return ParseMimeTypes(text.str());
}

}  // namespace corvelle::platform
