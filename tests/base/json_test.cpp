#include "base/json.h"

#include <gtest/gtest.h>

namespace corvelle::json {
namespace {

struct StringCase {
  const char* name;
  std::string input;
  std::string want;
};

const StringCase kStringCases[] = {
    {"plain", "hello", R"("hello")"},
    {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
    {"controls", "a\nb\rc\td\x01", R"("a\nb\rc\td\u0001")"},
    {"backslash", "a\\b", R"("a\\b")"},
    {"line separators", "x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
    {"valid multibyte kept", "\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80\""},
    {"lone continuation", "a\x80z", R"("a\ufffdz")"},
    {"truncated sequence", "a\xE2\x86", R"("a\ufffd\ufffd")"},
    {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
    {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
};

TEST(Json, StringEscapes) {
  for (const auto& c : kStringCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EncodeString(c.input, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Json, CompactInInsertionOrder) {
  boost::json::object o;
  o["z"] = 1;
  o["a"] = boost::json::array{true, nullptr, -5, "s"};
  o["m"] = boost::json::object{};
  EXPECT_EQ(Encode(o), R"({"z":1,"a":[true,null,-5,"s"],"m":{}})");
}

TEST(Json, SortedObjectOrdersKeysByBytes) {
  auto o = SortedObject({{"b", 1}, {"B", 2}, {"a", 3}});
  EXPECT_EQ(Encode(o), R"({"B":2,"a":3,"b":1})");
}

}  // namespace
}  // namespace corvelle::json
