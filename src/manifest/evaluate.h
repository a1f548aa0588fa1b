// Schedule evaluation: what plays at a moment (Resolve) and the play order of
// those items by weight (WeightedOrder). All calendar and clock reasoning is
// done in the manifest's zone, never in the zone of the process.
#ifndef CORVELLE_MANIFEST_EVALUATE_H_
#define CORVELLE_MANIFEST_EVALUATE_H_

#include <cctz/time_zone.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "manifest/model.h"

namespace corvelle::manifest {

struct Resolution {
  // "schedule", "fallback" or "idle".
  std::string Source;
  // Ids of the schedules whose items were taken, ascending byte order; empty
  // for "fallback" and "idle".
  std::vector<std::string> ScheduleIDs;
  // In play order before weighting; empty for "idle".
  std::vector<ScheduleItem> Items;
  // The evaluated moment, and the zone it was evaluated in: its local reading
  // is cctz::convert(At, Zone).
  SystemTime At;
  cctz::time_zone Zone;
};

// What plays at the moment: the items of the active schedules of the highest
// priority (schedules without items take no part), with ScheduleID and
// PlaylistID set, from schedules of that priority in ascending id order; else
// the fallback items (weight 1, the manifest's fallback playlist id); else
// nothing. The zone is the manifest's Timezone, UTC when that name does not
// load. Never fails; pure; safe for concurrent use.
Resolution Resolve(const Manifest& manifest, SystemTime moment);

// The longest play order WeightedOrder makes: ten playlists of the largest
// total weight that the content endpoints accept (10,000 each).
inline constexpr std::int64_t kMaxWeightedOrder = 100'000;

// The play order: every item as many times as its weight, spread evenly by a
// smooth weighted interleave (no randomness; the same input always gives the
// same order). Items with a weight below 1 do not occur. Fails, with nothing
// built, when the weights sum to more than kMaxWeightedOrder. Pure; safe for
// concurrent use.
Result<std::vector<ScheduleItem>> WeightedOrder(
    std::span<const ScheduleItem> items);

// The same order as positions in items (items[p] for each p is exactly what
// WeightedOrder returns), for callers that need no copies of the items.
// Fails as WeightedOrder does.
Result<std::vector<std::size_t>> WeightedPositions(
    std::span<const ScheduleItem> items);

}  // namespace corvelle::manifest

#endif  // CORVELLE_MANIFEST_EVALUATE_H_
