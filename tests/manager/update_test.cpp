// Release information: which build's version is stored, and how the stored
// version compares with the agent's, on a real database and against a real
// listener standing in for the release service.
#include <gtest/gtest.h>

#include "cloud/client.h"
#include "fake_release_service.h"
#include "manager/update.h"
#include "store/store.h"
#include "testing.h"

namespace corvelle::manager {
namespace {

// Each test gets a new database in a temporary directory and a manager built on it. The manager's
// client points at the fake release service, and its agent version is 0.0.4.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = store::Store::Open({}, dir_.Join("agent.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
    manager_ = Manager::New(*store_, cloud::Client::New(service_.URL()), "0.0.4");
  }

  void Store(const std::string& version) {
    ASSERT_TRUE(store_->Set({}, kLatestVersionKey, version).ok());
  }
  std::optional<std::string> Stored() {
    auto v = store_->Get({}, kLatestVersionKey);
    EXPECT_TRUE(v.ok());
    // Returns nullopt both when no row exists and when the read fails. A failed read is also
    // recorded as a test failure by the EXPECT above.
    return v.ok() ? *v : std::nullopt;
  }

  testing::TempDir dir_;
  testing::FakeReleaseService service_;
  std::unique_ptr<store::Store> store_;
  // Declared after store_, so it is destroyed before the store it was built on.
  std::shared_ptr<Manager> manager_;
};

struct RefreshCase {
  const char* name;
  const char* items;                 // the "items" list the service answers
  std::optional<std::string> want;   // stored afterwards; 0.0.3 was stored before
};

// Each case starts with 0.0.3 stored. Only an item whose os is exactly "windows" counts, and the
// first such item wins. Its version replaces the stored one even when it is older. With no such
// item, the stored 0.0.3 is left alone.
const RefreshCase kRefreshCases[] = {
    {"windows after another system", R"([{"os":"linux","version":"9.9.9"},
                                         {"os":"windows","version":"0.0.5"}])",
     "0.0.5"},
    {"the first of two windows items wins", R"([{"os":"windows","version":"0.0.6"},
                                                {"os":"windows","version":"0.0.7"}])",
     "0.0.6"},
    {"Windows with a capital W is another system", R"([{"os":"Windows","version":"0.0.9"}])",
     "0.0.3"},
    {"no windows item", R"([{"os":"linux","version":"1.0"},{"os":"darwin","version":"1.0"}])",
     "0.0.3"},
    {"empty list", "[]", "0.0.3"},
    {"an older release is stored too", R"([{"os":"windows","version":"0.0.1"}])", "0.0.1"},
};

TEST_F(UpdateTest, RefreshStoresTheFirstWindowsVersion) {
  for (const RefreshCase& c : kRefreshCases) {
    SCOPED_TRACE(c.name);
    // The stored value is reset before every case, since all cases share one database and one
    // manager.
    Store("0.0.3");
    // The case's list is wrapped as the items field of the answer object.
    service_.Answer(200, std::string(R"({"items":)") + c.items + "}");
    Status s = manager_->RefreshUpdateInfo({});
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(Stored(), c.want);
  }
}

TEST_F(UpdateTest, RefreshWithoutAnswerKeepsTheStoredVersion) {
  Store("0.0.3");
  // A 503 answer with a code and a title fails as an ErrAPI error whose message is the title
  // followed by the code in parentheses.
  service_.Answer(503, R"({"code":"maintenance","title":"Service unavailable"})");
  Status s = manager_->RefreshUpdateInfo({});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(cloud::ErrAPI));
  EXPECT_EQ(s.error().message(), "Service unavailable (maintenance)");

  // A 200 answer whose item has a text size_bytes also fails, and neither failure changes the
  // stored version.
  service_.Answer(200, R"({"items":[{"os":"windows","version":"0.0.8","size_bytes":"big"}]})");
  EXPECT_FALSE(manager_->RefreshUpdateInfo({}).ok());
  EXPECT_EQ(Stored(), "0.0.3");
}

TEST_F(UpdateTest, RefreshReportsAFailedWrite) {
  service_.Answer(200, R"({"items":[{"os":"windows","version":"0.0.5"}]})");
  // Closing the store first makes the write fail, and the store's error text is returned
  // unchanged.
  ASSERT_TRUE(store_->Close().ok());
  Status s = manager_->RefreshUpdateInfo({});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "sql: database is closed");
}

struct StateCase {
  const char* name;
  std::optional<std::string> stored;  // nullopt: never stored
  bool available;
  const char* version;
};

// Each case is compared with the manager's version 0.0.4. Available is set only when the stored
// text parses and is newer. Version echoes the stored text even when it cannot be read, and is
// empty when nothing is stored. "0.0.10" counts as newer because parts compare as numbers. A patch
// one past the int64 maximum cannot be read at all.
const StateCase kStateCases[] = {
    {"numbers compare, not text", "0.0.10", true, "0.0.10"},
    {"missing patch counts as 0", "1.0", true, "1.0"},
    {"same version", "0.0.4", false, "0.0.4"},
    {"older version", "0.0.3", false, "0.0.3"},
    {"leading v is unreadable", "v0.0.5", false, "v0.0.5"},
    {"suffix after the digits is ignored", "0.0.5-rc1", true, "0.0.5-rc1"},
    {"fourth part belongs to the patch", "0.0.4.1", false, "0.0.4.1"},
    {"empty part is unreadable", "1..2", false, "1..2"},
    {"number past int64 is unreadable", "0.0.9223372036854775808", false,
     "0.0.9223372036854775808"},
    {"largest int64 patch", "0.0.9223372036854775807", true, "0.0.9223372036854775807"},
    {"empty value", "", false, ""},
    {"none stored", std::nullopt, false, ""},
};

TEST_F(UpdateTest, UpdateStateComparesWithTheAgentVersion) {
  for (const StateCase& c : kStateCases) {
    SCOPED_TRACE(c.name);
    // A fresh database per case, so "none stored" really has no row.
    testing::TempDir dir;
    auto store = store::Store::Open({}, dir.Join("agent.db"));
    ASSERT_TRUE(store.ok());
    if (c.stored) {
      ASSERT_TRUE((*store)->Set({}, kLatestVersionKey, *c.stored).ok());
    }
    // The store result is unwrapped and the pointer dereferenced, so the store itself is passed.
    auto manager = Manager::New(**store, cloud::Client::New(service_.URL()), "0.0.4");
    const UpdateInfo info = manager->UpdateState({});
    EXPECT_EQ(info.Available, c.available);
    EXPECT_EQ(info.Version, c.version);
  }
  // UpdateState made no request to the service in any case.
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(UpdateTest, UpdateStateSwallowsStoreErrors) {
  Store("0.0.9");
  // With the store closed, UpdateState still returns a value: not available, with an empty
  // version, and no error.
  ASSERT_TRUE(store_->Close().ok());
  const UpdateInfo info = manager_->UpdateState({});
  EXPECT_FALSE(info.Available);
  EXPECT_EQ(info.Version, "");
}

struct CompareCase {
  const char* a;
  const char* b;
  int want;
};

// compareVersions returns 1, -1 or 0. When either side cannot be parsed the result is 0, as for
// "v0.0.5" against "0.0.4". Missing parts count as zero, so "2" equals "2.0.0".
TEST(VersionTest, CompareVersions) {
  const CompareCase cases[] = {
      {"0.0.10", "0.0.4", 1}, {"0.0.4", "0.0.10", -1}, {"1.0", "0.9.9", 1},
      {"0.9.9", "1", -1},     {"2", "2.0.0", 0},       {"0.1.0", "0.0.99", 1},
      {"v0.0.5", "0.0.4", 0}, {"0.0.4", "v0.0.5", 0},  {"1..2", "0.0.1", 0},
      {"", "0.0.1", 0},       {"0.0.5-rc1", "0.0.5", 0},
      {"99999999999999999999", "0.0.4", 0},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
  }
}

struct ParseCase {
  const char* text;
  std::optional<std::array<std::int64_t, 3>> want;
};

// parseVersion reads up to three dot-separated numbers, each from the leading ASCII digits of its
// part; the rest of the part is ignored, so "2rc" gives 2 and "007" gives 7. Missing parts fill
// with zero, and text after the third number is dropped. A part with no leading digit (empty, "v",
// a blank, "+" or "-"), or a number past the int64 maximum, makes the whole result nullopt.
TEST(VersionTest, ParseVersion) {
  using V = std::array<std::int64_t, 3>;
  const ParseCase cases[] = {
      {"1.2.3", V{1, 2, 3}},
      {"7", V{7, 0, 0}},
      {"7.8", V{7, 8, 0}},
      {"0.0.4.1", V{0, 0, 4}},
      {"1.2.3.4.5", V{1, 2, 3}},
      {"0.0.5-rc1", V{0, 0, 5}},
      {"2rc.3beta.4+build", V{2, 3, 4}},
      {"007.010.000", V{7, 10, 0}},
      {"9223372036854775807.0.0", V{9223372036854775807, 0, 0}},
      {"9223372036854775808", std::nullopt},
      {"v0.0.5", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {".1", std::nullopt},
      {"", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseVersion(c.text), c.want);
  }
}

// leadingDigits returns the longest prefix of ASCII digits, or an empty text when the input does
// not start with one.
TEST(VersionTest, LeadingDigits) {
  EXPECT_EQ(leadingDigits("0042abc"), "0042");
  EXPECT_EQ(leadingDigits("5-rc1"), "5");
  EXPECT_EQ(leadingDigits("x1"), "");
  EXPECT_EQ(leadingDigits(""), "");
  // Only the ASCII digits count (U+0661 ARABIC-INDIC DIGIT ONE).
  EXPECT_EQ(leadingDigits("1\u0661"), "1");
}

}  // namespace
}  // namespace corvelle::manager
