/*
 * Builds the printable version text from the two constants in the header.
 */
#include "version/version.h"

namespace corvelle::version {

std::string String() {
  return std::string(kVersion) + " (" + std::string(kCommit) + ")";
}

}  // namespace corvelle::version
