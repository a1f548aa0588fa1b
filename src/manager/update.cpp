/*
 * Reads the latest Windows release through the cloud client into the store and, on request,
 * compares that stored version with the agent's own. RefreshUpdateInfo writes the key that
 * UpdateState reads; the comparison goes through compareVersions, parseVersion and leadingDigits
 * in turn.
 */
#include "manager/update.h"

#include <charconv>
#include <utility>

namespace corvelle::manager {

std::shared_ptr<Manager> Manager::New(store::Store& store,
                                      std::shared_ptr<const cloud::Client> cloud,
                                      std::string agent_version) {
  return std::make_shared<Manager>(store, std::move(cloud), std::move(agent_version));
}

Manager::Manager(store::Store& store, std::shared_ptr<const cloud::Client> cloud,
                 std::string agent_version)
    : store_(store), cloud_(std::move(cloud)), agentVersion_(std::move(agent_version)) {}

Status Manager::RefreshUpdateInfo(std::stop_token stop) const {
  auto items = cloud_->LatestReleases(stop);
  if (!items) return items.error();
  for (const cloud::ReleaseItem& item : *items) {
    // The loop ends on the first match, so that store call's status is returned as is.
    if (item.OS == kTargetOS) return store_.Set(stop, kLatestVersionKey, item.Version);
  }
  return Ok();
}

UpdateInfo Manager::UpdateState(std::stop_token stop) const {
  auto stored = store_.Get(std::move(stop), kLatestVersionKey);
  if (!stored || !stored->has_value() || (*stored)->empty()) return UpdateInfo{};
  UpdateInfo info;
  info.Version = **stored;
  // Only a strictly newer version counts; an unreadable one compares 0, so Available stays false.
  info.Available = compareVersions(info.Version, agentVersion_) == 1;
  return info;
}

int compareVersions(std::string_view a, std::string_view b) {
  const auto va = parseVersion(a);
  const auto vb = parseVersion(b);
  if (!va || !vb) return 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if ((*va)[i] != (*vb)[i]) return (*va)[i] > (*vb)[i] ? 1 : -1;
  }
  return 0;
}

std::optional<std::array<std::int64_t, 3>> parseVersion(std::string_view v) {
  std::array<std::int64_t, 3> numbers{0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view part = v;
    if (i < 2) {
      const auto dot = v.find('.');
      if (dot != std::string_view::npos) part = v.substr(0, dot);
    }
    const std::string_view digits = leadingDigits(part);
    if (digits.empty()) return std::nullopt;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), numbers[i]);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // For "7" the first part is the whole text, so the loop ends with minor and patch left at 0.
    if (part.size() == v.size()) break;  // no further part
    // Drops the part and the dot after it.
    v.remove_prefix(part.size() + 1);
  }
  return numbers;
}

std::string_view leadingDigits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return s.substr(0, n);
}

}  // namespace corvelle::manager
