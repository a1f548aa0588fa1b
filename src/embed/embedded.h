// Files carried inside the binary, generated at build time by cmake/Embed.cmake.
#ifndef CORVELLE_EMBED_EMBEDDED_H_
#define CORVELLE_EMBED_EMBEDDED_H_

#include <optional>
#include <span>
#include <string_view>

namespace corvelle::embed {

// One embedded file; both views point at read-only data that lives as long as
// the process.
struct File {
  std::string_view name;  // path relative to the embedded folder, "/"-separated
  std::string_view data;
};

// Finds a file by its exact name.
inline std::optional<std::string_view> Find(std::span<const File> files,
                                            std::string_view name) {
  for (const File& f : files) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

}  // namespace corvelle::embed

#endif  // CORVELLE_EMBED_EMBEDDED_H_
