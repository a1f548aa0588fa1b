// The screen record: one TV or browser that registered for pairing.
#ifndef CORVELLE_STORE_SCREENS_H_
#define CORVELLE_STORE_SCREENS_H_

#include <optional>
#include <string>

#include "base/time.h"

namespace corvelle::store {

// A row of the screens table as reads return it. The token columns are never
// part of it. Times are whole seconds in UTC.
struct Screen {
  std::string ID;
  std::string Name;         // empty until the claim
  std::string PairingCode;  // empty once paired
  std::optional<SystemTime> PairingExpiresAt;
  std::string Status;  // "pending" or "paired"
  std::optional<SystemTime> LastSeenAt;  // absent when never seen
  SystemTime CreatedAt;
};

}  // namespace corvelle::store

#endif  // CORVELLE_STORE_SCREENS_H_
