// Screen pairing: a browser that opened the player page registers and shows
// a pairing code, the operator claims it, the screen receives its secret
// token once, and every later request of the screen authenticates with it.
// Only the SHA-256 of a token stays on the host after the hand-over.
#ifndef CORVELLE_SCREENS_SCREENS_H_
#define CORVELLE_SCREENS_SCREENS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "store/store.h"

namespace corvelle::screens {

// Returned by Poll and Claim for an id that matches no screen.
extern const Error ErrScreenNotFound;
// Returned by Claim for a screen that is already paired.
extern const Error ErrScreenNotPending;
// Returned by Authenticate for an empty token or one that matches no paired
// screen.
extern const Error ErrScreenTokenInvalid;

// The symbols of a pairing code: capital letters without I and O, then the
// digits 2 to 9.
inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kPairingCodeLength = 6;

struct Registration {
  std::string ScreenID;
  std::string PairingCode;
};

struct PollResult {
  std::string Status;       // "pending" or "paired"
  std::string ScreenToken;  // non-empty only in the first poll after the claim
};

// Where the service takes randomness and time from. The defaults are the
// secure random source and the system clock; tests put fixed values in.
struct Sources {
  // Fills the span with random bytes.
  std::function<Status(std::span<std::uint8_t>)> random_bytes;
  // A uniform integer in [0, bound), without modulo bias.
  std::function<Result<std::uint32_t>(std::uint32_t bound)> random_below;
  std::function<SystemTime()> now;
};

// Holds no state of its own (everything lives in the screens table), so it
// is safe for concurrent use. Every operation passes the caller's stop token
// to the store; store and random-source failures are returned unchanged.
class Service {
 public:
  static std::unique_ptr<Service> New(store::Store& store, Sources sources = {});

  // A new pending screen with a fresh id and pairing code; the code expires
  // (for display only) 15 minutes from now. Nothing is stored on failure.
  Result<Registration> Register(std::stop_token stop);

  // The screen's status. A paired screen is recorded as seen (best effort)
  // and receives its token in the first poll after the claim only.
  // ErrScreenNotFound for an unknown id.
  Result<PollResult> Poll(std::stop_token stop, std::string_view id);

  // Pairs a pending screen under the name ("Screen" when empty) and parks a
  // new token for the next poll. ErrScreenNotFound for an unknown id,
  // ErrScreenNotPending when it is paired already (also when another claim
  // of it wins a race); a failure leaves the screen pending.
  Status Claim(std::stop_token stop, std::string_view id, std::string_view name);

  // The paired screen that holds the token, as read before this call
  // recorded it as seen (a failure to record that is ignored).
  // ErrScreenTokenInvalid for an empty or unknown token; a store failure is
  // returned unchanged.
  Result<store::Screen> Authenticate(std::stop_token stop, std::string_view token);

  // Every screen, oldest first.
  Result<std::vector<store::Screen>> List(std::stop_token stop);

  // Removes the screen whatever its status; an unknown id is no error. Its
  // token stops working and polls of its id get ErrScreenNotFound.
  Status Delete(std::stop_token stop, std::string_view id);

 private:
  Service(store::Store& store, Sources sources);

  Result<std::string> randomCode();
  Result<std::string> randomToken();

  store::Store& store_;
  const Sources sources_;
};

// The lowercase hex SHA-256 of the token's text (its 64 characters, not the
// 32 bytes they encode): the only form of a token kept after the hand-over.
std::string hashToken(std::string_view token);

}  // namespace corvelle::screens

#endif  // CORVELLE_SCREENS_SCREENS_H_
