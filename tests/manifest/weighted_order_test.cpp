/*
 * Checks WeightedOrder, which turns schedule items into a play order where each item appears as
 * many times as its weight, spread out. Fixed tables pin exact orders for small inputs. A
 * randomized run compares it with PlainInterleave, a running-score reference loop. Further cases
 * cover copying whole items, weights below one and the length cap.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "manifest/evaluate.h"

namespace corvelle::manifest {
namespace {

// Items named by letter in input order, with the given weights.
std::vector<ScheduleItem> Items(const std::vector<std::int64_t>& weights) {
  // Item i gets AdID 'P'+i and a duration of 1000*(i+1) ms, so a copy's duration tells which input
  // it came from.
  std::vector<ScheduleItem> items;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    ScheduleItem item;
    item.AdID = std::string(1, static_cast<char>('P' + i));
    item.DurationMs = 1000 * static_cast<std::int64_t>(i + 1);
    item.Weight = weights[i];
    items.push_back(item);
  }
  return items;
}

std::string Letters(const std::vector<ScheduleItem>& order) {
  std::string out;
  for (const ScheduleItem& item : order) {
    // Separators go only between IDs, so an empty order gives "", as the last table row expects.
    if (!out.empty()) out += ' ';
    out += item.AdID;
  }
  return out;
}

TEST(WeightedOrder, ExampleTable) {
  struct Case {
    std::vector<std::int64_t> weights;
    const char* order;
  } const cases[] = {
      {{1}, "P"},
      {{1, 1}, "P Q"},
      {{1, 1, 1}, "P Q R"},
      {{2, 1}, "P Q P"},
      {{1, 2}, "Q P Q"},
      {{3, 1}, "P P Q P"},
      {{2, 2}, "P Q P Q"},
      {{2, 3}, "Q P Q P Q"},
      {{4, 2, 1}, "P Q P R P Q P"},
      {{5, 1, 1}, "P P Q P R P P"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // The expected order labels each failure, since the cases have no names.
    SCOPED_TRACE(c.order);
    auto order = WeightedOrder(Items(c.weights));
    ASSERT_TRUE(order.ok()) << order.error().message();
    EXPECT_EQ(Letters(*order), c.order);
  }
}

TEST(WeightedOrder, CopiesWholeItems) {
  std::vector<ScheduleItem> items = Items({2, 1});
  items[0].ScheduleID = "s";
  items[0].PlaylistID = "p";
  auto order = WeightedOrder(items);
  ASSERT_TRUE(order.ok());
  ASSERT_EQ(order->size(), 3u);
  // Weights {2,1} give P Q P, so index 2 is P's second copy and must still carry its ScheduleID
  // and PlaylistID; index 1 is Q, whose unset ScheduleID stays empty.
  EXPECT_EQ((*order)[2].AdID, "P");
  EXPECT_EQ((*order)[2].DurationMs, 1000);
  EXPECT_EQ((*order)[2].Weight, 2);
  EXPECT_EQ((*order)[2].ScheduleID, "s");
  EXPECT_EQ((*order)[2].PlaylistID, "p");
  EXPECT_EQ((*order)[1].DurationMs, 2000);
  EXPECT_FALSE((*order)[1].ScheduleID.has_value());
}

// The interleave as plainly stated: a running score per item, the highest
// score picked each round (the earlier item on a tie), the total taken off
// the pick. Returns the picked positions.
std::vector<std::size_t> PlainInterleave(
    const std::vector<std::int64_t>& weights) {
  std::int64_t total = 0;
  for (std::int64_t w : weights) total += w;
  std::vector<std::int64_t> score(weights.size(), 0);
  std::vector<std::size_t> out;
  for (std::int64_t round = 0; round < total; ++round) {
    // Trace for {2,1}, total 3: round 0 scores 2,1 and picks P, down to -1; round 1 scores 1,2 and
    // picks Q, down to -1; round 2 scores 3,0 and picks P, down to 0.
    std::size_t best = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
      score[i] += weights[i];
      // Strict > keeps the earlier index on a tie.
      if (score[i] > score[best]) best = i;
    }
    score[best] -= total;
    out.push_back(best);
  }
  // Each item gains weight*total over all rounds and loses total per pick, so a final score of
  // zero proves it was picked exactly weight times.
  for (std::int64_t s : score) EXPECT_EQ(s, 0);
  return out;
}

TEST(WeightedOrder, MatchesThePlainInterleave) {
  std::mt19937 rng(20260501);
  for (int trial = 0; trial < 400; ++trial) {
    // Few distinct weights make many ties, many make few.
    const int items = 1 + static_cast<int>(rng() % 40);
    // Odd trials draw weights from 1 to 4 and even ones from 1 to 60.
    const int max_weight = 1 + static_cast<int>(rng() % (trial % 2 ? 4 : 60));
    std::vector<std::int64_t> weights;
    for (int i = 0; i < items; ++i) weights.push_back(1 + rng() % max_weight);
    SCOPED_TRACE(::testing::PrintToString(weights));

    std::vector<ScheduleItem> input;
    for (std::size_t i = 0; i < weights.size(); ++i) {
      ScheduleItem item;
      item.AdID = std::to_string(i);
      item.Weight = weights[i];
      input.push_back(item);
    }
    auto order = WeightedOrder(input);
    ASSERT_TRUE(order.ok());
    const std::vector<std::size_t> want = PlainInterleave(weights);
    ASSERT_EQ(order->size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      ASSERT_EQ((*order)[k].AdID, std::to_string(want[k])) << "at " << k;
    }
  }
}

TEST(WeightedOrder, WeightsBelowOneDoNotOccur) {
  auto order = WeightedOrder(Items({0, 2, -3, 1}));
  ASSERT_TRUE(order.ok());
  // Weights 0 and -3 drop P and R, and Q and S interleave as weights {2,1}.
  EXPECT_EQ(Letters(*order), "Q S Q");
}

TEST(WeightedOrder, LengthIsBounded) {
  // A sum of exactly kMaxWeightedOrder is still accepted.
  auto longest = WeightedOrder(Items({kMaxWeightedOrder - 1, 1}));
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->size(), static_cast<std::size_t>(kMaxWeightedOrder));

  const std::string message =
      "play order too long: the weights sum to more than 100000";
  for (const auto& weights :
       {std::vector<std::int64_t>{kMaxWeightedOrder, 1},
        std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::int64_t>::max()}}) {
    // The second case's sum does not fit in int64, yet it must give the same error and not a
    // wrapped total.
    auto order = WeightedOrder(Items(weights));
    ASSERT_FALSE(order.ok());
    EXPECT_EQ(order.error().message(), message);
  }
}

}  // namespace
}  // namespace corvelle::manifest
