// Media types by extension: the built-in table, letter case, and the
// platform's table in mime.types form.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/mime_types.h"

namespace corvelle::platform {
namespace {

TEST(MimeTypesTest, BuiltInTableIgnoresLetterCase) {
  const struct {
    const char* ext;
    const char* type;  // nullptr: unknown
  } cases[] = {
      {".png", "image/png"},   {".PNG", "image/png"},      {".JpEg", "image/jpeg"},
      {".jpg", "image/jpeg"},  {".webp", "image/webp"},    {".svg", "image/svg+xml"},
      {".gif", "image/gif"},   {".MP4", "video/mp4"},      {".webm", "video/webm"},
      {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"},
      {"png", nullptr},        {".", nullptr},             {"", nullptr},
      {".no-such-ext", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    auto got = TypeByExtension(c.ext);
    if (c.type == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.type);
    }
  }
}

TEST(MimeTypesTest, ParsesTheMimeTypesForm) {
  const auto entries = ParseMimeTypes(
      "# comment line\n"
      "image/x-test\t\tTST tst2 # trailing comment\r\n"
      "application/empty\n"
      "\n"
      "notatype ext\n"
      "video/x-dot .DOTTED\n");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {".tst", "image/x-test"}, {".tst2", "image/x-test"}, {".dotted", "video/x-dot"}};
  EXPECT_EQ(entries, expected);
}

TEST(MimeTypesTest, ThePlatformTableAddsButDoesNotOverride) {
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types here";
  const auto system = SystemMimeTypes();
  ASSERT_FALSE(system.empty());
  // An extension only the system knows resolves, in any letter case; one
  // both know keeps the built-in type (Debian says image/vnd.microsoft.icon).
  bool found = false;
  for (const auto& [ext, type] : system) {
    if (ext != ".jxl") continue;
    found = true;
    EXPECT_EQ(TypeByExtension(".JXL"), type);
  }
  if (!found) GTEST_SKIP() << "this system table lacks .jxl";
  EXPECT_EQ(TypeByExtension(".ico"), "image/x-icon");
}

}  // namespace
}  // namespace corvelle::platform
