// The build's version texts.
#ifndef CORVELLE_VERSION_VERSION_H_
#define CORVELLE_VERSION_VERSION_H_

#include <string>
#include <string_view>

namespace corvelle::version {

// The agent's own version, compared with the newest released one.
inline constexpr std::string_view kVersion = "0.0.4";
// The source revision the binary was built from.
inline constexpr std::string_view kCommit = "unknown";

// The version, a blank and the commit in parentheses: "0.0.4 (unknown)".
std::string String();

}  // namespace corvelle::version

#endif  // CORVELLE_VERSION_VERSION_H_
