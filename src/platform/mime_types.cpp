/*
 * Resolves file extensions to media types through one merged table built on first use. Built-in
 * entries go in first and emplace never replaces a key, so the host's table only adds extensions
 * the built-ins lack; among the host's own duplicates, the first one wins. ParseMimeTypes turns
 * mime.types text into the extension and type pairs that feed this table.
 */
#include "platform/mime_types.h"

#include <unordered_map>

namespace corvelle::platform {
namespace {

// The types a screen can show, whatever the host's own table says.
constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {".apng", "image/apng"},    {".avif", "image/avif"},      {".bmp", "image/bmp"},
    {".gif", "image/gif"},      {".ico", "image/x-icon"},     {".jfif", "image/jpeg"},
    {".jpe", "image/jpeg"},     {".jpeg", "image/jpeg"},      {".jpg", "image/jpeg"},
    {".png", "image/png"},      {".svg", "image/svg+xml"},    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},    {".webp", "image/webp"},      {".3gp", "video/3gpp"},
    {".avi", "video/x-msvideo"}, {".m4v", "video/mp4"},       {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"}, {".mp4", "video/mp4"},       {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},     {".ogv", "video/ogg"},        {".webm", "video/webm"},
    {".wmv", "video/x-ms-wmv"},
};

// ASCII only: bytes outside A to Z pass through unchanged.
std::string Lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const std::unordered_map<std::string, std::string>& Table() {
  // A function-local static is initialised once, even under concurrent first calls. The map is
  // allocated and never freed, so it outlives other statics at exit.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    for (const auto& [ext, type] : kBuiltin) t->emplace(ext, type);
    for (auto& [ext, type] : SystemMimeTypes()) t->emplace(std::move(ext), std::move(type));
    return t;
  }();
  return *table;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::optional<std::string> TypeByExtension(std::string_view ext) {
  // Needs a dot and at least one more character, as in ".p". "png" or "." give nullopt without
  // building the table.
  if (ext.size() < 2 || ext.front() != '.') return std::nullopt;
  const auto& table = Table();
  auto it = table.find(Lowercase(ext));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, std::string>> ParseMimeTypes(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; npos then consumes the rest of the text.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Lines with fewer than two fields, or whose first field has no slash, are skipped. For
    // example, "image/png png .PNG" gives (".png", "image/png") twice, and both pairs are kept.
    if (fields.size() < 2 || fields[0].find('/') == std::string_view::npos) continue;
    for (std::size_t k = 1; k < fields.size(); ++k) {
      std::string_view ext = fields[k];
      if (ext.starts_with('.')) ext.remove_prefix(1);
      if (ext.empty()) continue;
      out.emplace_back("." + Lowercase(ext), std::string(fields[0]));
    }
  }
  return out;
}

}  // namespace corvelle::platform
