#include "manifest/evaluate.h"

#include <cctz/civil_time.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_map>

#include "platform/zones.h"

namespace corvelle::manifest {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

// The zone of a name from the embedded database; UTC when it does not load.
cctz::time_zone zone(std::string_view name) {
  if (auto tz = platform::LoadZone(name)) return *tz;
  return cctz::utc_time_zone();
}

// A moment as the local clock of the evaluation zone shows it.
struct LocalTime {
  cctz::civil_second civil;
  nanoseconds subsecond;  // 0 to 999,999,999
};

LocalTime toLocal(SystemTime moment, const cctz::time_zone& tz) {
  const auto whole = std::chrono::floor<seconds>(moment);
  return {cctz::convert(whole, tz), moment - whole};
}

// The local calendar day, held as midnight UTC of that date so that it
// compares with StartDate and EndDate.
sys_days dayOf(const LocalTime& t) {
  return sys_days(std::chrono::year_month_day(
      std::chrono::year(static_cast<int>(t.civil.year())),
      std::chrono::month(static_cast<unsigned>(t.civil.month())),
      std::chrono::day(static_cast<unsigned>(t.civil.day()))));
}

// The local clock reading as an offset from midnight. On a day when the clock
// jumps or repeats an hour this is the reading, not the time elapsed.
nanoseconds todOf(const LocalTime& t) {
  return std::chrono::hours(t.civil.hour()) +
         std::chrono::minutes(t.civil.minute()) + seconds(t.civil.second()) +
         t.subsecond;
}

// 1 for Monday up to 7 for Sunday.
int isoWeekday(sys_days day) {
  return static_cast<int>(std::chrono::weekday(day).iso_encoding());
}

bool containsDay(const std::vector<int>& days, int weekday) {
  for (const int d : days) {
    if (d == weekday) return true;
  }
  return false;
}

// Whether the schedule applies on a local day; both date bounds inclusive.
bool dayMatches(sys_days day, const ScheduleEntry& s) {
  if (s.StartDate && day < *s.StartDate) return false;
  if (s.EndDate && day > *s.EndDate) return false;
  return containsDay(s.DaysOfWeek, isoWeekday(day));
}

bool isActive(const LocalTime& at, const ScheduleEntry& s) {
  const sys_days day = dayOf(at);
  if (!s.StartTime || !s.EndTime) return dayMatches(day, s);
  const nanoseconds t = todOf(at), start = *s.StartTime, end = *s.EndTime;
  if (start < end) return start <= t && t < end && dayMatches(day, s);
  if (start == end) return dayMatches(day, s);  // the whole day
  // The window crosses midnight: the evening part opens on this day, the
  // early-morning part belongs to the window opened the evening before.
  if (t >= start) return dayMatches(day, s);
  if (t < end) return dayMatches(day - std::chrono::days(1), s);
  return false;
}

}  // namespace

Resolution Resolve(const Manifest& manifest, SystemTime moment) {
  Resolution r;
  r.At = moment;
  r.Zone = zone(manifest.Timezone);
  const LocalTime local = toLocal(moment, r.Zone);

  // An active schedule without items takes no part, so it never hides a
  // lower one.
  std::vector<const ScheduleEntry*> taken;
  for (const ScheduleEntry& s : manifest.Schedules) {
    if (!s.Items.empty() && isActive(local, s)) taken.push_back(&s);
  }
  if (!taken.empty()) {
    const std::int64_t top =
        (*std::max_element(taken.begin(), taken.end(), [](auto* a, auto* b) {
          return a->Priority < b->Priority;
        }))->Priority;
    std::erase_if(taken, [top](auto* s) { return s->Priority != top; });
    // std::string orders by unsigned bytes.
    std::stable_sort(taken.begin(), taken.end(), [](auto* a, auto* b) {
      return a->ScheduleID < b->ScheduleID;
    });
    std::size_t count = 0;
    for (const ScheduleEntry* s : taken) count += s->Items.size();
    r.Source = "schedule";
    r.ScheduleIDs.reserve(taken.size());
    r.Items.reserve(count);
    for (const ScheduleEntry* s : taken) {
      r.ScheduleIDs.push_back(s->ScheduleID);
      for (const ScheduleItem& item : s->Items) {
        ScheduleItem& copy = r.Items.emplace_back(item);
        copy.ScheduleID = s->ScheduleID;
        copy.PlaylistID = s->PlaylistID;
      }
    }
    return r;
  }

  if (!manifest.Fallback.empty()) {
    r.Source = "fallback";
    r.Items.reserve(manifest.Fallback.size());
    for (const FallbackItem& f : manifest.Fallback) {
      ScheduleItem& item = r.Items.emplace_back();
      item.AdID = f.AdID;
      item.DurationMs = f.DurationMs;
      item.Weight = 1;
      item.PlaylistID = manifest.FallbackPlaylistID;
    }
    return r;
  }

  r.Source = "idle";
  return r;
}

// The smooth interleave keeps a score per item: each round adds every weight
// to its score, picks the highest score (the earlier item on a tie) and takes
// the total off the pick. After round k an item picked c times scores
// k*weight - total*c. Items of equal weight therefore take turns in input
// order, and only the next item of each weight can win a round: a round
// compares one candidate per distinct weight instead of every item. Distinct
// positive weights summing to at most N number at most sqrt(2N), so a
// playlist of total 10,000 costs at most 140 comparisons per entry.
Result<std::vector<std::size_t>> WeightedPositions(
    std::span<const ScheduleItem> items) {
  std::int64_t total = 0;
  for (const ScheduleItem& item : items) {
    if (item.Weight < 1) continue;
    if (item.Weight > kMaxWeightedOrder - total) {
      return Error("play order too long: the weights sum to more than " +
                   std::to_string(kMaxWeightedOrder));
    }
    total += item.Weight;
  }

  struct Group {
    std::int64_t weight;
    std::vector<std::size_t> members;  // positions in items, ascending
    std::size_t next = 0;              // whose turn it is
    std::int64_t rounds = 0;           // times every member has been picked
  };
  std::vector<Group> groups;
  std::unordered_map<std::int64_t, std::size_t> group_of_weight;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::int64_t w = items[i].Weight;
    if (w < 1) continue;
    auto [it, added] = group_of_weight.try_emplace(w, groups.size());
    if (added) groups.push_back(Group{.weight = w, .members = {}});
    groups[it->second].members.push_back(i);
  }

  std::vector<std::size_t> out;
  out.reserve(static_cast<std::size_t>(total));
  for (std::int64_t k = 1; k <= total; ++k) {
    Group* best = nullptr;
    std::int64_t best_score = 0;
    std::size_t best_item = 0;
    for (Group& g : groups) {
      const std::int64_t score = k * g.weight - total * g.rounds;
      const std::size_t item = g.members[g.next];
      if (!best || score > best_score ||
          (score == best_score && item < best_item)) {
        best = &g;
        best_score = score;
        best_item = item;
      }
    }
    out.push_back(best_item);
    if (++best->next == best->members.size()) {
      best->next = 0;
      ++best->rounds;
    }
  }
  return out;
}

Result<std::vector<ScheduleItem>> WeightedOrder(
    std::span<const ScheduleItem> items) {
  auto positions = WeightedPositions(items);
  if (!positions) return positions.error();
  std::vector<ScheduleItem> out;
  out.reserve(positions->size());
  for (const std::size_t p : *positions) out.push_back(items[p]);
  return out;
}

}  // namespace corvelle::manifest
