// What one now-playing request costs end to end on a real database, and
// where the time goes: the queries, building the body, serialising it,
// parsing it back, resolving, the weighted order and the mapping to URLs;
// then writing the answer as JSON, and the manifest endpoint's work.
//
// Databases (each in its own temporary folder, 300 ads, zone Europe/Berlin):
//   large     40 active schedules of equal priority, 25 items each
//             (weights 1..10, 5,000 entries in the play order)
//   ones      one schedule of 10,000 items of weight 1
//   distinct  one schedule of 141 items whose weights (1..140, then 130) sum
//             to 10,000: the most distinct weights such a playlist can have
//   heavy     one schedule of 10 items of weight 1,000
// The last three are the largest playlists the content endpoints accept (no
// weight above 1,000, a sum of at most 10,000).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "content/content.h"
#include "content/manifest_body.h"
#include "manifest/evaluate.h"
#include "manifest/parse.h"
#include "platform/random.h"
#include "store/store.h"

namespace corvelle::content {
namespace {

// Saturday 2 May 2026, 14:00 in Berlin: every schedule is active.
const SystemTime kNow = FromUnixSeconds(1777723200);

constexpr int kAds = 300;
const char* const kNames[] = {"large", "ones", "distinct", "heavy"};

void Check(const Status& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "setup failed: %s\n", s.error().message().c_str());
    std::exit(1);
  }
}

struct Shop {
  std::string dir;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<Service> service;
  std::size_t entries = 0;  // of the play order

  ~Shop() {
    service.reset();
    if (store) (void)store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::unique_ptr<Shop> MakeShop(int which) {
  auto shop = std::make_unique<Shop>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "now-playing-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) Check(Error::FromErrno("mkdtemp"));
  shop->dir = tmpl;
  auto store = store::Store::Open({}, shop->dir + "/agent.db");
  if (!store) Check(store.error());
  shop->store = std::move(*store);
  auto service = Service::New(*shop->store, shop->dir + "/media", [] { return kNow; });
  if (!service) Check(service.error());
  shop->service = std::move(*service);
  store::Store& st = *shop->store;
  {
    // Setting up need not survive a power cut.
    auto lease = st.Acquire({});
    Check(lease ? lease->conn().Exec("PRAGMA synchronous = OFF") : Status(lease.error()));
  }
  Check(st.Set({}, "host.timezone", "Europe/Berlin"));

  std::vector<std::string> ads;
  for (int i = 0; i < kAds; ++i) {
    store::Ad ad;
    ad.ID = platform::NewUUID();
    ad.Name = "ad " + std::to_string(i);
    ad.Type = i % 3 ? "image" : "video";
    ad.MimeType = i % 3 ? "image/jpeg" : "video/mp4";
    ad.SizeBytes = 1048576 + i;
    ad.SHA256 = std::string(64, 'e');
    if (i % 3 == 0) ad.DurationMs = 30000;
    Check(st.CreateAd({}, ad));
    ads.push_back(ad.ID);
  }

  std::vector<std::vector<int>> playlists;
  if (which == 0) {
    std::vector<int> cycle;
    for (int j = 0; j < 25; ++j) cycle.push_back(1 + j % 10);
    playlists.assign(40, cycle);
  } else if (which == 1) {
    playlists = {std::vector<int>(10000, 1)};
  } else if (which == 2) {
    std::vector<int> distinct;
    for (int w = 1; w <= 140; ++w) distinct.push_back(w);
    distinct.push_back(130);
    playlists = {distinct};
  } else {
    playlists = {std::vector<int>(10, 1000)};
  }
  for (std::size_t n = 0; n < playlists.size(); ++n) {
    const std::string playlist = platform::NewUUID();
    Check(st.CreatePlaylist({}, playlist, "playlist " + std::to_string(n)));
    std::vector<store::PlaylistItem> items;
    for (std::size_t j = 0; j < playlists[n].size(); ++j) {
      store::PlaylistItem item;
      item.ID = platform::NewUUID();
      item.AdID = ads[(n * 7 + j) % ads.size()];
      item.DurationMs = 5000 + 1000 * static_cast<std::int64_t>(j % 5);
      item.Weight = playlists[n][j];
      shop->entries += static_cast<std::size_t>(item.Weight);
      items.push_back(item);
    }
    Check(st.ReplacePlaylistItems({}, playlist, items));
    store::Schedule s;
    s.ID = platform::NewUUID();
    s.Name = "schedule " + std::to_string(n);
    s.PlaylistID = playlist;
    s.Priority = 5;
    s.StartDate = "2026-01-01";
    s.EndDate = "2026-12-31";
    s.DaysOfWeek = "1,2,3,4,5,6,7";
    s.StartTime = "06:00";
    s.EndTime = "22:30:00";
    Check(st.CreateSchedule({}, s));
  }
  {
    auto lease = st.Acquire({});
    Check(lease ? lease->conn().Exec("PRAGMA synchronous = FULL") : Status(lease.error()));
  }
  return shop;
}

Shop& GetShop(int which) {
  static std::unique_ptr<Shop> shops[4];
  if (!shops[which]) shops[which] = MakeShop(which);
  return *shops[which];
}

void Label(benchmark::State& state, const Shop& shop) {
  state.SetLabel(kNames[state.range(0)]);
  state.counters["entries"] = static_cast<double>(shop.entries);
}

template <typename T>
T Must(Result<T> r, benchmark::State& state) {
  if (!r) state.SkipWithError(r.error().message().c_str());
  return r ? std::move(*r) : T{};
}

mBody Body(Shop& shop) {
  auto reader = shop.store->Read({});
  if (!reader) Check(reader.error());
  auto body = buildBodyFrom(*reader, kNow);
  if (!body) Check(body.error());
  return std::move(*body);
}

// ---- End to end

void BM_NowPlaying(benchmark::State& state) {
  Shop& shop = GetShop(state.range(0));
  for (auto _ : state) {
    auto answer = shop.service->NowPlaying({});
    if (!answer || answer->Items.size() != shop.entries) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(answer);
  }
  Label(state, shop);
}

// NowPlaying and the answer written as the endpoint writes it.
void BM_NowPlayingAnswer(benchmark::State& state) {
  Shop& shop = GetShop(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = shop.service->NowPlaying({});
    if (!answer) state.SkipWithError(answer.error().message().c_str());
    const std::string out = EncodeJSON(*answer);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024;
  Label(state, shop);
}

void BM_ManifestJSON(benchmark::State& state) {
  Shop& shop = GetShop(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto doc = shop.service->ManifestJSON({});
    if (!doc) state.SkipWithError(doc.error().message().c_str());
    bytes = doc->Bytes.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["document_KiB"] = static_cast<double>(bytes) / 1024;
  Label(state, shop);
}

// ---- The steps, one at a time

// The reads alone: the transaction, the zone, schedules, ads and the items
// of the playlists that active schedules play.
void BM_Step1_Queries(benchmark::State& state) {
  Shop& shop = GetShop(state.range(0));
  for (auto _ : state) {
    auto reader = shop.store->Read({});
    if (!reader) Check(reader.error());
    auto zone = reader->Get("host.timezone");
    auto schedules = Must(reader->ListSchedules(), state);
    benchmark::DoNotOptimize(schedules);
    auto ads = Must(reader->ListAds(), state);
    auto items = Must(reader->ListActivePlaylistItems(), state);
    Check(reader->Close());
    benchmark::DoNotOptimize(items);
    benchmark::DoNotOptimize(zone);
    benchmark::DoNotOptimize(ads);
  }
  Label(state, shop);
}

// The reads and the body built from them.
void BM_Step2_BuildBody(benchmark::State& state) {
  Shop& shop = GetShop(state.range(0));
  for (auto _ : state) {
    mBody body = Body(shop);
    benchmark::DoNotOptimize(body);
  }
  Label(state, shop);
}

void BM_Step3_Serialize(benchmark::State& state) {
  Shop& shop = GetShop(state.range(0));
  const mBody body = Body(shop);
  for (auto _ : state) {
    std::string doc = serializeBody(body);
    benchmark::DoNotOptimize(doc);
  }
  Label(state, shop);
}

void BM_Step4_Parse(benchmark::State& state) {
  Shop& shop = GetShop(state.range(0));
  const std::string doc = serializeBody(Body(shop));
  for (auto _ : state) {
    auto m = manifest::Parse(doc);
    if (!m) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.counters["document_KiB"] = static_cast<double>(doc.size()) / 1024;
  Label(state, shop);
}

void BM_Step5_Resolve(benchmark::State& state) {
  Shop& shop = GetShop(state.range(0));
  const manifest::Manifest m = *manifest::Parse(serializeBody(Body(shop)));
  for (auto _ : state) {
    manifest::Resolution r = manifest::Resolve(m, kNow);
    benchmark::DoNotOptimize(r);
  }
  Label(state, shop);
}

void BM_Step6_WeightedOrder(benchmark::State& state) {
  Shop& shop = GetShop(state.range(0));
  const manifest::Manifest m = *manifest::Parse(serializeBody(Body(shop)));
  const manifest::Resolution r = manifest::Resolve(m, kNow);
  for (auto _ : state) {
    auto order = manifest::WeightedPositions(r.Items);
    benchmark::DoNotOptimize(order);
  }
  Label(state, shop);
}

void BM_Step7_Map(benchmark::State& state) {
  Shop& shop = GetShop(state.range(0));
  const manifest::Manifest m = *manifest::Parse(serializeBody(Body(shop)));
  const manifest::Resolution r = manifest::Resolve(m, kNow);
  const auto order = *manifest::WeightedPositions(r.Items);
  for (auto _ : state) {
    std::vector<NowItem> items = mapItems(m, r.Items, order);
    benchmark::DoNotOptimize(items);
  }
  Label(state, shop);
}

// Writing the answer as the endpoint does.
void BM_Step8_AnswerJSON(benchmark::State& state) {
  Shop& shop = GetShop(state.range(0));
  const NowPlaying answer = *shop.service->NowPlaying({});
  for (auto _ : state) {
    std::string out = EncodeJSON(answer);
    benchmark::DoNotOptimize(out);
  }
  Label(state, shop);
}

void BM_ContentHash(benchmark::State& state) {
  Shop& shop = GetShop(state.range(0));
  const mBody body = Body(shop);
  for (auto _ : state) {
    std::string hash = contentHash(body);
    benchmark::DoNotOptimize(hash);
  }
  Label(state, shop);
}

#define CASES DenseRange(0, 3)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_NowPlaying)->CASES;
BENCHMARK(BM_NowPlayingAnswer)->CASES;
BENCHMARK(BM_ManifestJSON)->CASES;
BENCHMARK(BM_Step1_Queries)->CASES;
BENCHMARK(BM_Step2_BuildBody)->CASES;
BENCHMARK(BM_Step3_Serialize)->CASES;
BENCHMARK(BM_Step4_Parse)->CASES;
BENCHMARK(BM_Step5_Resolve)->CASES;
BENCHMARK(BM_Step6_WeightedOrder)->CASES;
BENCHMARK(BM_Step7_Map)->CASES;
BENCHMARK(BM_Step8_AnswerJSON)->CASES;
BENCHMARK(BM_ContentHash)->CASES;

}  // namespace
}  // namespace corvelle::content

BENCHMARK_MAIN();
