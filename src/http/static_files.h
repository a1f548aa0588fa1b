// The file server over the front-end files embedded in the binary.
#ifndef CORVELLE_HTTP_STATIC_FILES_H_
#define CORVELLE_HTTP_STATIC_FILES_H_

#include <span>

#include "embed/embedded.h"
#include "http/router.h"

namespace corvelle::http {

// "/" answers index.html; a path ending in "/index.html" is redirected (301)
// to "./"; any other file is served by its extension's type with byte ranges
// and no caching headers; a file path with a trailing slash is redirected to
// the file; everything else is "404 page not found". The method is not looked
// at. The files must outlive the handler.
Handler StaticFiles(std::span<const embed::File> files);

// The media type for the three text types and a few others, by extension.
std::string_view StaticContentType(std::string_view name);

}  // namespace corvelle::http

#endif  // CORVELLE_HTTP_STATIC_FILES_H_
