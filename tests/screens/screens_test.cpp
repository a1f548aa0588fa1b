// The pairing service over a real database: codes and tokens from a fixed
// random source, the stored hash, failures of the random source, and
// authentication.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "screens/screens.h"
#include "testing.h"

namespace corvelle::screens {
namespace {

// The first 32 byte values, in order: the token "000102...1f".
constexpr const char* kFixedToken =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// SHA-256 of the 64 characters of kFixedToken (not of the 32 bytes).
constexpr const char* kFixedTokenHash =
    "6c86c6aac5fb24bcf5d9939cb7d7d5645ce39418f449e03b262dd4fa14b4b92b";

// Whether every character is one of the pairing code's symbols.
bool IsPairingCode(const std::string& s) {
  // True only for exactly six characters, each from kPairingAlphabet.
  return s.size() == 6 && s.find_first_not_of(kPairingAlphabet) == std::string::npos;
}

// Canonical lowercase text of a version-4 UUID.
bool IsUUIDv4(const std::string& s) {
  // The version digit '4' at index 14 and a variant digit from 8, 9, a or b at index 19 are
  // checked before the full scan.
  if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string::npos) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Dashes must be at indices 8, 13, 18 and 23 and nowhere else; every other character must be
    // lowercase hex.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string::npos) return false;
  }
  return true;
}

// The 250 ms fraction checks that the stored expiry is cut to whole seconds.
const SystemTime kNow = FromUnixSeconds(1'767'225'600) + std::chrono::milliseconds(250);

class PairingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = store::Store::Open({}, dir_.Join("agent.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
  }

  // A service whose draws come from `draws` in turn (recording each bound),
  // whose bytes count up from 0, and whose clock stands at kNow.
  std::unique_ptr<Service> FixedService() {
    Sources src;
    // Each call records its bound, then removes and returns the front draw. An empty queue yields
    // an error, so a test can make the source fail partway through a code.
    src.random_below = [this](std::uint32_t bound) -> Result<std::uint32_t> {
      bounds_.push_back(bound);
      if (draws_.empty()) return Error("no draws left");
      const std::uint32_t v = draws_.front();
      draws_.erase(draws_.begin());
      return v;
    };
    src.random_bytes = [](std::span<std::uint8_t> out) -> Status {
      // Byte i is i, so 32 bytes written as hex give exactly kFixedToken.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
      return Ok();
    };
    src.now = [] { return kNow; };
    return Service::New(*store_, std::move(src));
  }

  // Reads the column straight from the database, past the service. It uses EXPECT rather than
  // ASSERT because the function returns a value.
  std::string TokenHashOf(const std::string& id) {
    auto lease = store_->Acquire({});
    EXPECT_TRUE(lease.ok());
    auto stmt = lease->conn().Prepare("SELECT token_hash FROM screens WHERE id = ?");
    EXPECT_TRUE(stmt.ok());
    stmt->Bind(1, id);
    auto row = stmt->Step();
    EXPECT_TRUE(row.ok() && *row);
    return stmt->Text(0);
  }

  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::vector<std::uint32_t> draws_;
  std::vector<std::uint32_t> bounds_;
};

TEST_F(PairingServiceTest, CodeAndExpiryFromTheSources) {
  // With every bound 32, draw 0 gives A, 31 gives 9, 8 gives J, 12 gives N, 23 gives Z and 24
  // gives 2.
  draws_ = {0, 31, 8, 12, 23, 24};
  auto svc = FixedService();
  auto reg = svc->Register({});
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(reg->PairingCode, "A9JNZ2");
  // One draw per code character, each below 32.
  EXPECT_EQ(bounds_, std::vector<std::uint32_t>(6, 32));
  EXPECT_TRUE(IsUUIDv4(reg->ScreenID)) << reg->ScreenID;

  auto screen = store_->GetScreen({}, reg->ScreenID);
  ASSERT_TRUE(screen.ok() && screen->has_value());
  EXPECT_EQ((*screen)->PairingCode, "A9JNZ2");
  EXPECT_EQ((*screen)->Status, "pending");
  // 15 minutes after the registration, in whole seconds.
  EXPECT_EQ((*screen)->PairingExpiresAt, FromUnixSeconds(1'767'225'600 + 15 * 60));
}

TEST_F(PairingServiceTest, RealCodesUseOnlyTheAlphabet) {
  auto svc = Service::New(*store_);
  std::set<char> seen;
  for (int i = 0; i < 100; ++i) {
    auto reg = svc->Register({});
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    ASSERT_TRUE(IsPairingCode(reg->PairingCode)) << reg->PairingCode;
    // The alphabet leaves out I, O, 0 and 1.
    ASSERT_EQ(reg->PairingCode.find_first_of("IO01"), std::string::npos);
    seen.insert(reg->PairingCode.begin(), reg->PairingCode.end());
  }
  // 600 draws over 32 symbols: a source stuck on a few values shows here.
  EXPECT_GT(seen.size(), 24u);
}

TEST_F(PairingServiceTest, TokenIsHexOfTheBytesAndOnlyItsHashStays) {
  draws_ = std::vector<std::uint32_t>(6, 0);
  auto svc = FixedService();
  auto reg = svc->Register({});
  ASSERT_TRUE(reg.ok());
  // An empty name is accepted here and replaced by the default checked at the end.
  ASSERT_TRUE(svc->Claim({}, reg->ScreenID, "").ok());

  // Only the hash of the hex text is stored. The poll right after the claim is where the plain
  // token comes back.
  EXPECT_EQ(TokenHashOf(reg->ScreenID), kFixedTokenHash);
  EXPECT_EQ(hashToken(kFixedToken), kFixedTokenHash);
  auto poll = svc->Poll({}, reg->ScreenID);
  ASSERT_TRUE(poll.ok());
  EXPECT_EQ(poll->Status, "paired");
  EXPECT_EQ(poll->ScreenToken, kFixedToken);

  auto screen = store_->GetScreen({}, reg->ScreenID);
  ASSERT_TRUE(screen.ok() && screen->has_value());
  EXPECT_EQ((*screen)->Name, "Screen");  // the name for an empty one
}

TEST_F(PairingServiceTest, RandomSourceFailuresLeaveNothingBehind) {
  draws_ = {1, 2, 3};  // runs out in the middle of the code
  auto svc = FixedService();
  auto reg = svc->Register({});
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().message(), "no draws left");
  // An empty List shows the failed Register wrote no row.
  auto all = svc->List({});
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());

  // Only random_bytes is set, yet Register still succeeds. The byte failure therefore shows up at
  // Claim, when the token is made.
  Sources broken;
  broken.random_bytes = [](std::span<std::uint8_t>) -> Status { return Error("entropy gone"); };
  auto svc2 = Service::New(*store_, std::move(broken));
  auto reg2 = svc2->Register({});
  ASSERT_TRUE(reg2.ok());
  Status claim = svc2->Claim({}, reg2->ScreenID, "Lobby");
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error().message(), "entropy gone");
  auto screen = store_->GetScreen({}, reg2->ScreenID);
  ASSERT_TRUE(screen.ok() && screen->has_value());
  // The failed Claim leaves the screen pending and unnamed rather than partly paired.
  EXPECT_EQ((*screen)->Status, "pending");
  EXPECT_EQ((*screen)->Name, "");
}

TEST_F(PairingServiceTest, Sentinels) {
  auto svc = Service::New(*store_);
  auto reg = svc->Register({});
  ASSERT_TRUE(reg.ok());

  auto poll = svc->Poll({}, "no-such-screen");
  ASSERT_FALSE(poll.ok());
  EXPECT_TRUE(poll.error().Is(ErrScreenNotFound));
  EXPECT_EQ(poll.error().message(), "screen not found");

  Status claim = svc->Claim({}, "no-such-screen", "x");
  ASSERT_FALSE(claim.ok());
  EXPECT_TRUE(claim.error().Is(ErrScreenNotFound));

  ASSERT_TRUE(svc->Claim({}, reg->ScreenID, "Lobby").ok());
  Status again = svc->Claim({}, reg->ScreenID, "Hall");
  ASSERT_FALSE(again.ok());
  // Each sentinel matches only itself, and Wrap below keeps the match.
  EXPECT_TRUE(again.error().Is(ErrScreenNotPending));
  EXPECT_FALSE(again.error().Is(ErrScreenNotFound));
  EXPECT_EQ(again.error().message(), "screen is not awaiting pairing");
  // Wrapped, it is still the same error.
  EXPECT_TRUE(again.error().Wrap("claim: ").Is(ErrScreenNotPending));
}

TEST_F(PairingServiceTest, AuthenticateReturnsTheScreenAsItWasAndRecordsTheVisit) {
  auto svc = Service::New(*store_);
  auto reg = svc->Register({});
  ASSERT_TRUE(reg.ok());
  ASSERT_TRUE(svc->Claim({}, reg->ScreenID, "Lobby").ok());
  // The token is taken straight from the store so that no poll sets
  // last_seen_at first.
  auto token = store_->ConsumePendingToken({}, reg->ScreenID);
  ASSERT_TRUE(token.ok());
  ASSERT_EQ(token->size(), 64u);

  auto first = svc->Authenticate({}, *token);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->ID, reg->ScreenID);
  EXPECT_EQ(first->Name, "Lobby");
  // The screen comes back as read before this visit's update, so the first call sees no LastSeenAt
  // and the second sees the one the first call wrote.
  EXPECT_FALSE(first->LastSeenAt.has_value());  // read before this visit
  auto second = svc->Authenticate({}, *token);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->LastSeenAt.has_value());

  const struct {
    const char* name;
    std::string token;
  } kRefused[] = {
      {"empty", ""},
      {"another text", "not-a-token"},
      {"the hash itself", hashToken(*token)},
      {"upper-case token", [&] {
         // Upper-case hex must fail, so tokens are matched with letter case.
         std::string t = *token;
         for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return t;
       }()},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    auto r = svc->Authenticate({}, c.token);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrScreenTokenInvalid));
  }

  // After Delete the same token no longer authenticates.
  ASSERT_TRUE(svc->Delete({}, reg->ScreenID).ok());
  auto deleted = svc->Authenticate({}, *token);
  ASSERT_FALSE(deleted.ok());
  EXPECT_TRUE(deleted.error().Is(ErrScreenTokenInvalid));
}

}  // namespace
}  // namespace corvelle::screens
