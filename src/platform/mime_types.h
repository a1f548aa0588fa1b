// Media types by file extension, for uploads whose part does not say what
// it holds. A built-in table of the common image and video types, extended
// (never overridden) by the host platform's own table.
#ifndef CORVELLE_PLATFORM_MIME_TYPES_H_
#define CORVELLE_PLATFORM_MIME_TYPES_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvelle::platform {

// The media type for an extension with its leading dot (".png"), compared
// without regard to letter case; empty when neither table knows it. Safe for
// concurrent use; the platform's table is read once, on first use.
std::optional<std::string> TypeByExtension(std::string_view ext);

// The entries of a table in mime.types form (per line a media type followed
// by its extensions without dots, separated by blanks; "#" starts a comment)
// as pairs of extension and type. Extensions come back lowercased with a
// leading dot.
std::vector<std::pair<std::string, std::string>> ParseMimeTypes(std::string_view text);

// The platform's own table as pairs of extension and type (on Linux
// /etc/mime.types); empty when there is none.
std::vector<std::pair<std::string, std::string>> SystemMimeTypes();

}  // namespace corvelle::platform

#endif  // CORVELLE_PLATFORM_MIME_TYPES_H_
