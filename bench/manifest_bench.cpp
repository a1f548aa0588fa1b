// What one now-playing request costs in the manifest module: parsing the
// document, resolving the active schedules and expanding them by weight.
//
// Documents:
//   large     300 media, 40 active schedules of equal priority, 25 items each
//             (weights 1..10, 5,000 entries in the play order)
//   ones      one schedule of 10,000 items of weight 1
//   distinct  one schedule of 141 items whose weights (1..140, then 130) sum
//             to 10,000: the most distinct weights such a playlist can have
//   heavy     one schedule of 10 items of weight 1,000
#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "manifest/evaluate.h"
#include "manifest/parse.h"

namespace corvelle::manifest {
namespace {

namespace json = boost::json;

// Builds a UUID-shaped id from a four-character prefix and a zero-padded number, e.g. Id("ad00",
// 7) gives "ad000007-4e6f-8a1b-2c3d4e5f6a7b", 36 characters within the 40-byte buffer.
std::string Id(const char* prefix, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%04d-4e6f-8a1b-2c3d4e5f6a7b", prefix, n);
  return buf;
}

// Media with n % 3 == 0 are videos with a 30,000 ms duration; the others are images with a null
// duration.
json::object Media(int n) {
  const std::string ad = Id("ad00", n);
  return json::object{
      {"ad_id", ad},
      {"url", "/api/screen/media/" + ad},
      {"sha256", std::string(64, 'e')},
      {"size_bytes", 1048576 + n},
      {"type", n % 3 ? "image" : "video"},
      {"duration_ms", n % 3 ? json::value(nullptr) : json::value(30000)}};
}

// Item j of schedule n refers to medium (n*7 + j) % media_count, e.g. schedule 2, item 3 gives
// medium 17; item durations cycle through 5,000 to 9,000 ms, and every schedule shares priority 5
// and the same date, day and time window so all are active at kNow.
json::object Schedule(int n, const std::vector<int>& weights, int media_count) {
  json::array items;
  for (std::size_t j = 0; j < weights.size(); ++j) {
    items.push_back(json::object{
        {"ad_id", Id("ad00", static_cast<int>((n * 7 + j) % media_count))},
        {"duration_ms", 5000 + 1000 * (j % 5)},
        {"weight", weights[j]}});
  }
  return json::object{{"schedule_id", Id("sc00", n)},
                      {"playlist_id", Id("pl00", n)},
                      {"priority", 5},
                      {"start_date", "2026-01-01"},
                      {"end_date", "2026-12-31"},
                      {"days_of_week", json::array{1, 2, 3, 4, 5, 6, 7}},
                      {"start_time", "06:00"},
                      {"end_time", "22:30:00"},
                      {"items", std::move(items)}};
}

std::string Document(int media_count,
                     const std::vector<std::vector<int>>& schedules) {
  json::array media, sched;
  for (int i = 0; i < media_count; ++i) media.push_back(Media(i));
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    sched.push_back(Schedule(static_cast<int>(i), schedules[i], media_count));
  }
  return corvelle::json::Encode(
      json::object{{"version", 1},
                   {"generated_at", "2026-05-01T10:15:30Z"},
                   {"device_id", "host"},
                   {"timezone", "Europe/Berlin"},
                   {"media", std::move(media)},
                   {"schedules", std::move(sched)}});
}

// All four documents are built once on the first call, under the thread-safe initialisation of a
// function-local static, and kept for the life of the process; which is an index 0..3 in the order
// of kNames.
const std::string& Doc(int which) {
  static const std::string* docs = [] {
    std::vector<int> cycle;
    // Weights 1..10, 1..10, 1..5 sum to 125 per schedule, so 40 schedules give 5,000 entries.
    for (int j = 0; j < 25; ++j) cycle.push_back(1 + j % 10);
    std::vector<int> distinct;
    for (int w = 1; w <= 140; ++w) distinct.push_back(w);
    // 1..140 sums to 9,870, and the extra 130 brings the total to 10,000.
    distinct.push_back(130);
    return new std::string[4]{
        Document(300, std::vector<std::vector<int>>(40, cycle)),
        Document(300, {std::vector<int>(10000, 1)}),
        Document(300, {distinct}),
        Document(300, {std::vector<int>(10, 1000)}),
    };
  }();
  return docs[which];
}

const char* const kNames[] = {"large", "ones", "distinct", "heavy"};

// Saturday 2 May 2026, 14:00 in Berlin: every schedule is active.
const SystemTime kNow = FromUnixSeconds(1777723200);

void Label(benchmark::State& state) {
  // The size is in whole KiB, rounded down by integer division.
  state.SetLabel(std::string(kNames[state.range(0)]) + ", " +
                 std::to_string(Doc(state.range(0)).size() / 1024) + " KiB");
}

void BM_Parse(benchmark::State& state) {
  const std::string& doc = Doc(state.range(0));
  for (auto _ : state) {
    auto m = Parse(doc);
    if (!m.ok()) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
  // Lets the benchmark report parsing throughput in bytes per second.
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * doc.size()));
  Label(state);
}

void BM_Resolve(benchmark::State& state) {
  // Parsing happens once, outside the timed loop, so only Resolve is measured.
  const Manifest m = *Parse(Doc(state.range(0)));
  for (auto _ : state) {
    Resolution r = Resolve(m, kNow);
    // Any source other than "schedule" means kNow activated no schedule, which would time the
    // wrong path.
    if (r.Source != "schedule") state.SkipWithError("nothing active");
    benchmark::DoNotOptimize(r);
  }
  Label(state);
}

void BM_WeightedOrder(benchmark::State& state) {
  const Manifest m = *Parse(Doc(state.range(0)));
  const Resolution r = Resolve(m, kNow);
  std::size_t entries = 0;
  for (auto _ : state) {
    auto order = WeightedOrder(r.Items);
    entries = order->size();
    benchmark::DoNotOptimize(order);
  }
  // Entries come from the last iteration; every iteration expands the same resolution, so any one
  // would do.
  state.counters["entries"] = static_cast<double>(entries);
  Label(state);
}

// What a now-playing request runs in this module.
void BM_ParseResolveOrder(benchmark::State& state) {
  // Unlike the steps above, each iteration parses, resolves and expands from the raw document, as
  // one request would.
  const std::string& doc = Doc(state.range(0));
  std::size_t entries = 0;
  for (auto _ : state) {
    auto m = Parse(doc);
    Resolution r = Resolve(*m, kNow);
    auto order = WeightedOrder(r.Items);
    entries = order->size();
    benchmark::DoNotOptimize(order);
  }
  state.counters["entries"] = static_cast<double>(entries);
  Label(state);
}

// DenseRange(0, 3) runs each benchmark once per document, with the index available as
// state.range(0).
BENCHMARK(BM_Parse)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resolve)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WeightedOrder)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseResolveOrder)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvelle::manifest

BENCHMARK_MAIN();
