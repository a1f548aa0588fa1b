/*
 * Implements screen pairing over the store's screens table. Register stores a pending screen with
 * a random six-symbol code. Claim checks that the screen is pending, draws a 32-byte token and
 * asks the store to pair it, handing over the token's hash and the plain token for the next poll.
 * Poll passes that token to the paired screen, and Authenticate finds screens by the hash of a
 * presented token. Randomness and time come through Sources, which fall back to the secure source
 * and the system clock where left empty.
 */
#include "screens/screens.h"

#include <chrono>

#include "platform/random.h"
#include "platform/sha256.h"

namespace corvelle::screens {
namespace {

// Values start at 1 because an error_code of value 0 means success.
enum class Errc { kNotFound = 1, kNotPending, kTokenInvalid };

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "screens"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kNotFound: return "screen not found";
      case Errc::kNotPending: return "screen is not awaiting pairing";
      case Errc::kTokenInvalid: return "screen token is not recognised";
    }
    return "screens error";
  }
};

const Category& category() {
  static const Category c;
  return c;
}

std::error_code make(Errc e) { return {static_cast<int>(e), category()}; }

constexpr std::size_t kTokenBytes = 32;
constexpr auto kPairingLifetime = std::chrono::minutes(15);
constexpr std::string_view kDefaultName = "Screen";
constexpr std::string_view kPaired = "paired";
constexpr std::string_view kPending = "pending";

// The secure random source and the system clock wherever none is given.
Sources withDefaults(Sources s) {
  if (!s.random_bytes) s.random_bytes = platform::RandomBytes;
  if (!s.random_below) s.random_below = platform::RandomBelow;
  if (!s.now) s.now = [] { return std::chrono::system_clock::now(); };
  return s;
}

}  // namespace

const Error ErrScreenNotFound = Error::FromCode(make(Errc::kNotFound));
const Error ErrScreenNotPending = Error::FromCode(make(Errc::kNotPending));
const Error ErrScreenTokenInvalid = Error::FromCode(make(Errc::kTokenInvalid));

std::string hashToken(std::string_view token) { return platform::Sha256Hex(token); }

Service::Service(store::Store& store, Sources sources)
    : store_(store), sources_(withDefaults(std::move(sources))) {}

std::unique_ptr<Service> Service::New(store::Store& store, Sources sources) {
  return std::unique_ptr<Service>(new Service(store, std::move(sources)));
}

Result<std::string> Service::randomCode() {
  std::string code;
  code.reserve(kPairingCodeLength);
  for (std::size_t i = 0; i < kPairingCodeLength; ++i) {
    // kPairingAlphabet has 32 symbols, so each draw is an index in [0, 32). Six draws give 32^6 =
    // 1073741824 possible codes.
    auto n = sources_.random_below(static_cast<std::uint32_t>(kPairingAlphabet.size()));
    if (!n) return n.error();
    code += kPairingAlphabet[*n];
  }
  return code;
}

Result<std::string> Service::randomToken() {
  std::uint8_t bytes[kTokenBytes];
  if (Status s = sources_.random_bytes(bytes); !s) return s.error();
  // The 32 random bytes become a 64-character hex token.
  return platform::HexLower(bytes);
}

Result<Registration> Service::Register(std::stop_token stop) {
  Registration reg;
  // NewUUID aborts the process, rather than returning an error, if the secure source fails.
  reg.ScreenID = platform::NewUUID();
  auto code = randomCode();
  if (!code) return code.error();
  reg.PairingCode = std::move(*code);
  const SystemTime expires = sources_.now() + kPairingLifetime;
  if (Status s = store_.CreateScreen(std::move(stop), reg.ScreenID, reg.PairingCode, expires);
      !s) {
    return s.error();
  }
  return reg;
}

Result<PollResult> Service::Poll(std::stop_token stop, std::string_view id) {
  auto screen = store_.GetScreen(stop, id);
  if (!screen) return screen.error();
  if (!*screen) return ErrScreenNotFound;
  PollResult result;
  result.Status = (*screen)->Status;
  if (result.Status != kPaired) return result;  // a pending screen is not "seen"
  (void)store_.TouchScreen(stop, id);            // best effort
  // Only the first poll after the claim carries a non-empty token.
  auto token = store_.ConsumePendingToken(std::move(stop), id);
  if (!token) return token.error();
  result.ScreenToken = std::move(*token);
  return result;
}

Status Service::Claim(std::stop_token stop, std::string_view id, std::string_view name) {
  auto screen = store_.GetScreen(stop, id);
  if (!screen) return screen.error();
  if (!*screen) return ErrScreenNotFound;
  // Status strings are compared against the kPending and kPaired constants.
  if ((*screen)->Status != kPending) return ErrScreenNotPending;
  auto token = randomToken();
  if (!token) return token.error();
  auto claimed = store_.ClaimScreen(stop, id, name.empty() ? kDefaultName : name,
                                    hashToken(*token), *token);
  if (!claimed) return claimed.error();
  // When the store reports no pairing, a second read decides which error to return.
  if (*claimed) return Ok();
  // Another claim won the race since the read above, or the screen was
  // removed in between.
  auto again = store_.GetScreen(std::move(stop), id);
  if (!again) return again.error();
  // A screen that is still present counts as already paired.
  return *again ? ErrScreenNotPending : ErrScreenNotFound;
}

Result<store::Screen> Service::Authenticate(std::stop_token stop, std::string_view token) {
  // An empty token is rejected here and never reaches the store.
  if (token.empty()) return ErrScreenTokenInvalid;
  auto screen = store_.ScreenByTokenHash(stop, hashToken(token));
  if (!screen) return screen.error();
  if (!*screen) return ErrScreenTokenInvalid;
  (void)store_.TouchScreen(std::move(stop), (*screen)->ID);  // best effort
  // The screen returned is the one read before the touch.
  return std::move(**screen);
}

Result<std::vector<store::Screen>> Service::List(std::stop_token stop) {
  return store_.ListScreens(std::move(stop));
}

Status Service::Delete(std::stop_token stop, std::string_view id) {
  return store_.DeleteScreen(std::move(stop), id);
}

}  // namespace corvelle::screens
