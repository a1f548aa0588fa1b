// Lexical path handling with "/" separators: cleaning and joining, as used for
// data-directory paths, media file paths and URL paths.
#ifndef CORVELLE_BASE_PATH_H_
#define CORVELLE_BASE_PATH_H_

#include <string>
#include <string_view>

namespace corvelle::path {

// The shortest equivalent path: repeated separators collapsed, "." elements
// removed, ".." elements resolved against the element before them, ".." at the
// start of a rooted path dropped, no trailing separator except for the root.
// The empty path cleans to ".".
std::string Clean(std::string_view path);

// Joins two elements with one separator and cleans the result; an empty
// element is left out.
std::string Join(std::string_view a, std::string_view b);

}  // namespace corvelle::path

#endif  // CORVELLE_BASE_PATH_H_
