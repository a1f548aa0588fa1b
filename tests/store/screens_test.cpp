// Screen records on a real database file: what each operation writes and
// reads back, the token handed over once, and the claim of a pending screen
// only.
#include <gtest/gtest.h>

#include <chrono>

#include "store/store.h"
#include "testing.h"

namespace corvelle::store {
namespace {

using std::chrono::seconds;

// Each test opens a fresh database file in its own temporary directory, so records from one test
// never reach another.
class ScreenRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty first argument passes no stop token, as in every store call below.
    auto store = Store::Open({}, dir_.Join("agent.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
  }

  // Runs SQL that the record operations do not offer (test set-up only).
  void Exec(const std::string& sql) {
    // The lease holds the store's one connection until Exec returns, and then the next store call
    // can take it.
    auto lease = store_->Acquire({});
    ASSERT_TRUE(lease.ok());
    Status s = lease->conn().Exec(sql.c_str());
    ASSERT_TRUE(s.ok()) << s.error().message();
  }

  // The expiry is fixed at 1,800,000,000 seconds after the epoch, far enough ahead that it stays
  // in the future during the tests.
  void Create(const std::string& id, const std::string& code = "ABC234") {
    Status s = store_->CreateScreen({}, id, code, FromUnixSeconds(1'800'000'000));
    ASSERT_TRUE(s.ok()) << s.error().message();
  }

  // On a miss the test is marked failed but goes on with a default Screen, so later expectations
  // report their own mismatches instead of dereferencing an empty result.
  Screen MustGet(const std::string& id) {
    auto got = store_->GetScreen({}, id);
    EXPECT_TRUE(got.ok() && got->has_value()) << id;
    return got.ok() && got->has_value() ? **got : Screen{};
  }

  // dir_ is declared before store_, so store_ is destroyed first and closes the database before
  // TempDir removes the folder.
  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(ScreenRecordsTest, NewScreenReadsBackPending) {
  // before and after are whole seconds taken around the insert, so they bracket CreatedAt once it
  // is truncated the same way.
  const auto before = UnixSeconds(std::chrono::system_clock::now());
  // A fraction of a second in the expiry is dropped.
  ASSERT_TRUE(store_->CreateScreen({}, "s1", "K7M2QX",
                                   FromUnixSeconds(1'800'000'000) + std::chrono::milliseconds(999))
                  .ok());
  const auto after = UnixSeconds(std::chrono::system_clock::now());

  Screen s = MustGet("s1");
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.Name, "");
  EXPECT_EQ(s.PairingCode, "K7M2QX");
  ASSERT_TRUE(s.PairingExpiresAt.has_value());
  // 1,800,000,000 s plus 999 ms reads back as exactly 1,800,000,000 s, which shows the fraction is
  // truncated, not rounded up.
  EXPECT_EQ(*s.PairingExpiresAt, FromUnixSeconds(1'800'000'000));
  EXPECT_EQ(s.Status, "pending");
  // LastSeenAt stays empty until TouchScreen is called.
  EXPECT_FALSE(s.LastSeenAt.has_value());
  EXPECT_GE(UnixSeconds(s.CreatedAt), before);
  EXPECT_LE(UnixSeconds(s.CreatedAt), after);

  // An unknown id is a successful result holding an empty optional, not an error.
  auto missing = store_->GetScreen({}, "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // Reusing an id fails. The database's UNIQUE constraint message comes through unchanged, and
  // only that substring is checked.
  Status clash = store_->CreateScreen({}, "s1", "OTHER2", FromUnixSeconds(0));
  ASSERT_FALSE(clash.ok());
  EXPECT_NE(clash.error().message().find("UNIQUE"), std::string::npos) << clash.error().message();
}

TEST_F(ScreenRecordsTest, ClaimPairsAPendingScreenOnce) {
  Create("s1");
  // ClaimScreen returns true only when this call did the pairing.
  auto first = store_->ClaimScreen({}, "s1", "Lobby", "hash-1", "token-1");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(*first);

  Screen s = MustGet("s1");
  EXPECT_EQ(s.Status, "paired");
  EXPECT_EQ(s.Name, "Lobby");
  // Pairing clears both the code and its expiry.
  EXPECT_EQ(s.PairingCode, "");
  EXPECT_FALSE(s.PairingExpiresAt.has_value());

  // A second claim changes nothing: the first hash and token stay.
  auto second = store_->ClaimScreen({}, "s1", "Hall", "hash-2", "token-2");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(MustGet("s1").Name, "Lobby");
  // hash-1 still finds the screen, so the second claim did not store hash-2.
  auto by_hash = store_->ScreenByTokenHash({}, "hash-1");
  ASSERT_TRUE(by_hash.ok());
  EXPECT_TRUE(by_hash->has_value());
  auto token = store_->ConsumePendingToken({}, "s1");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "token-1");
}

TEST_F(ScreenRecordsTest, TokenHashFindsOnlyPairedScreens) {
  Create("s1");
  // A pending row that somehow carries a hash is still not found by it.
  Exec("UPDATE screens SET token_hash = 'h' WHERE id = 's1'");
  auto pending = store_->ScreenByTokenHash({}, "h");
  ASSERT_TRUE(pending.ok());
  EXPECT_FALSE(pending->has_value());

  ASSERT_TRUE(store_->ClaimScreen({}, "s1", "Lobby", "h", "t").ok());
  auto paired = store_->ScreenByTokenHash({}, "h");
  ASSERT_TRUE(paired.ok());
  ASSERT_TRUE(paired->has_value());
  EXPECT_EQ((*paired)->ID, "s1");

  // The match is exact byte for byte: an empty hash, a different case and a trailing space all
  // miss.
  for (const char* other : {"", "H", "h "}) {
    SCOPED_TRACE(other);
    auto miss = store_->ScreenByTokenHash({}, other);
    ASSERT_TRUE(miss.ok());
    EXPECT_FALSE(miss->has_value());
  }
}

TEST_F(ScreenRecordsTest, PendingTokenIsHandedOverOnce) {
  Create("s1");
  // Before any claim there is no token, and that comes back as an empty string, not as an error.
  auto none = store_->ConsumePendingToken({}, "s1");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");

  ASSERT_TRUE(store_->ClaimScreen({}, "s1", "Lobby", "h", "the-token").ok());
  auto first = store_->ConsumePendingToken({}, "s1");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "the-token");
  auto second = store_->ConsumePendingToken({}, "s1");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "");

  // An unknown id is an error here, whereas GetScreen and ClaimScreen report absence for it.
  auto unknown = store_->ConsumePendingToken({}, "nope");
  EXPECT_FALSE(unknown.ok());
}

TEST_F(ScreenRecordsTest, UnknownIdsChangeNothing) {
  Create("s1");
  // TouchScreen and DeleteScreen on an unknown id succeed without changing anything.
  EXPECT_TRUE(store_->TouchScreen({}, "nope").ok());
  auto claimed = store_->ClaimScreen({}, "nope", "x", "h", "t");
  ASSERT_TRUE(claimed.ok());
  EXPECT_FALSE(*claimed);
  EXPECT_TRUE(store_->DeleteScreen({}, "nope").ok());

  auto all = store_->ListScreens({});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Status, "pending");
  EXPECT_FALSE((*all)[0].LastSeenAt.has_value());
}

TEST_F(ScreenRecordsTest, TouchAndDelete) {
  Create("s1");
  const auto before = UnixSeconds(std::chrono::system_clock::now());
  ASSERT_TRUE(store_->TouchScreen({}, "s1").ok());
  Screen s = MustGet("s1");
  ASSERT_TRUE(s.LastSeenAt.has_value());
  EXPECT_GE(UnixSeconds(*s.LastSeenAt), before);
  // A screen seen long ago is seen again now.
  {
    // The lease sits in its own block so it is released before TouchScreen asks for the
    // connection; otherwise TouchScreen would wait for a connection this thread still holds.
    auto lease = store_->Acquire({});
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE(lease->conn().Exec("UPDATE screens SET last_seen_at = 1000").ok());
  }
  ASSERT_TRUE(store_->TouchScreen({}, "s1").ok());
  // An old value of 1000 s is overwritten with the current time, not kept.
  EXPECT_GE(UnixSeconds(*MustGet("s1").LastSeenAt), before);

  ASSERT_TRUE(store_->ClaimScreen({}, "s1", "Lobby", "h", "t").ok());
  ASSERT_TRUE(store_->DeleteScreen({}, "s1").ok());
  auto gone = store_->GetScreen({}, "s1");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  // Deleting a paired screen also removes it from the token-hash lookup.
  auto by_hash = store_->ScreenByTokenHash({}, "h");
  ASSERT_TRUE(by_hash.ok());
  EXPECT_FALSE(by_hash->has_value());
}

TEST_F(ScreenRecordsTest, ListIsOldestFirst) {
  auto empty = store_->ListScreens({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // Ids sort the other way round from registration, so only created_at
  // can give this order.
  Create("c");
  Create("b");
  Create("a");
  // One Exec call runs three statements separated by semicolons.
  Exec("UPDATE screens SET created_at = 100 WHERE id = 'c';"
       "UPDATE screens SET created_at = 200 WHERE id = 'b';"
       "UPDATE screens SET created_at = 300 WHERE id = 'a';");
  auto all = store_->ListScreens({});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, "c");
  EXPECT_EQ((*all)[1].ID, "b");
  EXPECT_EQ((*all)[2].ID, "a");
  // The created_at value of 100 seconds reads back as FromUnixSeconds(100).
  EXPECT_EQ((*all)[0].CreatedAt, FromUnixSeconds(100));
}

}  // namespace
}  // namespace corvelle::store
