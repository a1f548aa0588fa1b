// Release information: picks the Windows build from the release service's
// list, keeps its version in the key-value settings, and tells whether it is
// newer than the agent's own version.
#ifndef CORVELLE_MANAGER_UPDATE_H_
#define CORVELLE_MANAGER_UPDATE_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cloud/client.h"
#include "store/store.h"

namespace corvelle::manager {

// The settings key of the newest released Windows version last learned. It
// is only ever overwritten, never deleted.
inline constexpr std::string_view kLatestVersionKey = "update.latest_version";
// The value of "os" that marks the build this agent updates to; compared
// exactly, letter case included.
inline constexpr std::string_view kTargetOS = "windows";

// What the console is told about updates.
struct UpdateInfo {
  bool Available = false;  // the stored version is newer than the agent's
  std::string Version;     // the stored version; empty when none is stored
};

// Immutable after construction; safe for concurrent use. The store must
// outlive it.
class Manager {
 public:
  static std::shared_ptr<Manager> New(store::Store& store,
                                      std::shared_ptr<const cloud::Client> cloud,
                                      std::string agent_version);
  Manager(store::Store& store, std::shared_ptr<const cloud::Client> cloud,
          std::string agent_version);

  // Fetches the release list and stores the version of its first item whose
  // "os" is exactly "windows"; later items are not looked at. A list without
  // such an item changes nothing. Returns the client's error or the store's.
  Status RefreshUpdateInfo(std::stop_token stop) const;

  // The stored version and whether it is newer than the agent's. Never
  // fails: a failed read, a missing or an empty value give Available false
  // and no Version. The stored version is reported even when not newer.
  UpdateInfo UpdateState(std::stop_token stop) const;

 private:
  store::Store& store_;
  const std::shared_ptr<const cloud::Client> cloud_;
  const std::string agentVersion_;
};

// 1, 0 or -1 as a is newer than, equal to or older than b, comparing major,
// minor and patch numerically. A version that cannot be read compares equal
// to anything, so no update is offered for it.
int compareVersions(std::string_view a, std::string_view b);

// Major, minor and patch of a version text split at its first two dots
// (everything after the second dot is the patch part). Each part present is
// read from its leading digits, so "5-rc1" reads as 5 and "4.1" as 4; missing
// parts count as 0. Empty when a part present has no leading digit (as in
// "v1.0" or "1..2") or a number beyond the signed 64-bit range.
std::optional<std::array<std::int64_t, 3>> parseVersion(std::string_view v);

// The longest prefix of s made of the digits 0 to 9.
std::string_view leadingDigits(std::string_view s);

}  // namespace corvelle::manager

#endif  // CORVELLE_MANAGER_UPDATE_H_
