#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace corvelle {
namespace {

const std::error_code kKindA = std::make_error_code(std::errc::file_exists);
const std::error_code kKindB = std::make_error_code(std::errc::no_such_device);

TEST(Error, KindsSurviveWrapAndJoin) {
  const Error a(kKindA, "a failed");
  const Error wrapped = a.Wrap("outer: ");
  EXPECT_EQ(wrapped.message(), "outer: a failed");
  EXPECT_TRUE(wrapped.Is(kKindA));
  EXPECT_TRUE(wrapped.Is(a));
  EXPECT_FALSE(wrapped.Is(kKindB));

  auto joined = Error::Join(wrapped, Error(kKindB, "b failed"));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->message(), "outer: a failed\nb failed");
  EXPECT_TRUE(joined->Is(kKindA));
  EXPECT_TRUE(joined->Is(kKindB));
}

TEST(Error, JoinLeavesOutAbsentErrors) {
  EXPECT_FALSE(Error::Join(std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(Error::Join(Error("x"), std::nullopt)->message(), "x");
  EXPECT_EQ(Error::Join(std::nullopt, Error("y"))->message(), "y");
}

TEST(Error, PlainErrorsHaveNoKind) {
  EXPECT_FALSE(Error("plain").Is(Error("plain")));
  EXPECT_TRUE(Error::Cancelled().IsCancelled());
  EXPECT_EQ(Error::Cancelled().message(), "context canceled");
  EXPECT_TRUE(Error::FromErrno("open x", ENOENT)
                  .Is(std::make_error_code(std::errc::no_such_file_or_directory)));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  Status s = Ok();
  EXPECT_TRUE(s.ok());
  Status f = Error("f");
  EXPECT_EQ(f.error().message(), "f");
}

}  // namespace
}  // namespace corvelle
