// Content records on a real database file: round trips, NULL handling,
// orderings, the references of the schema, the items replacement as one
// transaction, and reads under one read transaction.
#include <gtest/gtest.h>

#include <stop_token>

#include "store/store.h"
#include "testing.h"

namespace corvelle::store {
namespace {

class ContentStoreTest : public ::testing::Test {
 protected:
  // Each test opens a fresh database file in its own temporary folder, so no state carries over
  // between tests.
  void SetUp() override {
    auto store = Store::Open({}, dir_.Join("agent.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
  }

  // Runs SQL directly, for setting up states the operations never write.
  void Exec(const char* sql) {
    // The lease holds the store's connection, so raw SQL can be run on it, including several
    // statements in one call.
    auto lease = store_->Acquire({});
    ASSERT_TRUE(lease.ok());
    Status s = lease->conn().Exec(sql);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  // Returns the first column of the first row, for checking columns such as updated_at that the
  // store operations do not return.
  std::int64_t QueryInt(const char* sql) {
    auto lease = store_->Acquire({});
    auto stmt = lease->conn().Prepare(sql);
    EXPECT_TRUE(stmt.ok());
    auto row = stmt->Step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    return stmt->Int64(0);
  }

  // Fills every required column and leaves DurationMs unset, so by default an ad stores NULL for
  // its duration.
  Ad MakeAd(const std::string& id) {
    Ad ad;
    ad.ID = id;
    ad.Name = "ad " + id;
    ad.Type = "image";
    ad.MimeType = "image/png";
    ad.SizeBytes = 42;
    ad.SHA256 = std::string(64, 'a');
    return ad;
  }
  void AddAd(const std::string& id) {
    Status s = store_->CreateAd({}, MakeAd(id));
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  void AddPlaylist(const std::string& id, const std::string& name = "p") {
    Status s = store_->CreatePlaylist({}, id, name);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  // The position and playlist id are deliberately filled with values that the replacement ignores,
  // so a test would notice if they were kept.
  static PlaylistItem Item(const std::string& id, const std::string& ad, std::int64_t position = 99,
                           std::int64_t duration = 5000, std::int64_t weight = 1) {
    PlaylistItem item;
    item.ID = id;
    item.PlaylistID = "ignored";
    item.AdID = ad;
    item.Position = position;
    item.DurationMs = duration;
    item.Weight = weight;
    return item;
  }
  // Gives the ad ids in the order ListPlaylistItems returns them; on failure it records the
  // failure and returns an empty list.
  std::vector<std::string> ItemAds(const std::string& playlist) {
    auto items = store_->ListPlaylistItems({}, playlist);
    EXPECT_TRUE(items.ok()) << items.error().message();
    std::vector<std::string> ads;
    if (items.ok()) {
      for (const auto& item : *items) ads.push_back(item.AdID);
    }
    return ads;
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(ContentStoreTest, AdsRoundTripAndListNewestFirst) {
  auto empty = store_->ListAds({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  const auto before = std::chrono::system_clock::now();
  Ad with_duration = MakeAd("b");
  with_duration.DurationMs = 7000;
  ASSERT_TRUE(store_->CreateAd({}, with_duration).ok());
  AddAd("a");
  AddAd("c");
  // The creation times are rewritten out of insertion order (a=100, c=300, b=200), so the expected
  // c, b, a order can only come from sorting newest first.
  Exec("UPDATE ads SET created_at = 100 WHERE id = 'a'; UPDATE ads SET created_at = 300 WHERE id = 'c';"
       "UPDATE ads SET created_at = 200 WHERE id = 'b'");

  auto ads = store_->ListAds({});
  ASSERT_TRUE(ads.ok());
  ASSERT_EQ(ads->size(), 3u);
  EXPECT_EQ((*ads)[0].ID, "c");
  EXPECT_EQ((*ads)[1].ID, "b");
  EXPECT_EQ((*ads)[2].ID, "a");
  EXPECT_EQ((*ads)[1].DurationMs, 7000);
  // Ad c was created without a duration; the NULL comes back as an empty optional, not as 0.
  EXPECT_FALSE((*ads)[0].DurationMs.has_value());
  EXPECT_EQ((*ads)[0].CreatedAt, FromUnixSeconds(300));

  // A fresh insert takes the clock itself, in whole seconds.
  AddAd("d");
  auto d = store_->GetAd({}, "d");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d->has_value());
  const Ad& got = **d;
  EXPECT_EQ(got.Name, "ad d");
  EXPECT_EQ(got.Type, "image");
  EXPECT_EQ(got.MimeType, "image/png");
  EXPECT_EQ(got.SizeBytes, 42);
  EXPECT_EQ(got.SHA256, std::string(64, 'a'));
  EXPECT_FALSE(got.DurationMs.has_value());
  // CreatedAt survives a round trip through whole seconds unchanged, so it carries no fraction of
  // a second.
  EXPECT_EQ(got.CreatedAt, FromUnixSeconds(UnixSeconds(got.CreatedAt)));
  // This is compared in seconds because `before` may carry a fraction that the stored time has
  // dropped.
  EXPECT_GE(UnixSeconds(got.CreatedAt), UnixSeconds(before));

  auto missing = store_->GetAd({}, "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  EXPECT_FALSE(store_->CreateAd({}, MakeAd("a")).ok()) << "duplicate id";
}

TEST_F(ContentStoreTest, ExistenceTests) {
  AddAd("a");
  AddPlaylist("p");
  EXPECT_TRUE(*store_->GetAdExists({}, "a"));
  EXPECT_FALSE(*store_->GetAdExists({}, "b"));
  EXPECT_TRUE(*store_->PlaylistExists({}, "p"));
  EXPECT_FALSE(*store_->PlaylistExists({}, "q"));
  // No playlist item names ad a yet; the replacement test below shows this flag following the
  // items.
  EXPECT_FALSE(*store_->AdInUse({}, "a"));

  // A fired stop token fails the test instead of answering a flag.
  std::stop_source stop;
  stop.request_stop();
  // The token fires before the call, so the call gives a cancellation error instead of true or
  // false.
  auto cancelled = store_->PlaylistExists(stop.get_token(), "p");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().IsCancelled());
}

TEST_F(ContentStoreTest, PlaylistsByNameInByteOrder) {
  AddPlaylist("1", "b");
  AddPlaylist("2", "Z");
  AddPlaylist("3", "a");
  auto lists = store_->ListPlaylists({});
  ASSERT_TRUE(lists.ok());
  ASSERT_EQ(lists->size(), 3u);
  // The names sort by byte value, so the uppercase "Z" comes before the lowercase "a" and "b".
  EXPECT_EQ((*lists)[0].Name, "Z");
  EXPECT_EQ((*lists)[1].Name, "a");
  EXPECT_EQ((*lists)[2].Name, "b");
  EXPECT_EQ((*lists)[0].CreatedAt, (*lists)[0].UpdatedAt);
}

TEST_F(ContentStoreTest, ReplaceItemsSetsPositionsInListOrder) {
  AddAd("a");
  AddAd("b");
  AddPlaylist("p");
  // Setting updated_at to 5 makes the touch by ReplacePlaylistItems visible as any larger value.
  Exec("UPDATE playlists SET updated_at = 5");
  // Positions and playlist ids the items carry are not used; the same ad
  // may appear twice.
  std::vector<PlaylistItem> items = {Item("i1", "b", 7, 1000, 3), Item("i2", "a", 0),
                                     Item("i3", "b", 2)};
  Status s = store_->ReplacePlaylistItems({}, "p", items);
  ASSERT_TRUE(s.ok()) << s.error().message();

  auto got = store_->ListPlaylistItems({}, "p");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  for (std::int64_t i = 0; i < 3; ++i) {
    // The carried positions 7, 0 and 2 are replaced by the list indexes 0, 1 and 2.
    EXPECT_EQ((*got)[i].Position, i);
    EXPECT_EQ((*got)[i].PlaylistID, "p");
    EXPECT_EQ((*got)[i].ID, items[i].ID);
  }
  EXPECT_EQ(ItemAds("p"), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ((*got)[0].DurationMs, 1000);
  EXPECT_EQ((*got)[0].Weight, 3);
  EXPECT_GT(QueryInt("SELECT updated_at FROM playlists WHERE id = 'p'"), 5);
  EXPECT_TRUE(*store_->AdInUse({}, "a"));

  // An empty list empties the playlist and still touches it.
  Exec("UPDATE playlists SET updated_at = 5");
  // An empty list deletes every item but still advances updated_at.
  ASSERT_TRUE(store_->ReplacePlaylistItems({}, "p", {}).ok());
  EXPECT_TRUE(ItemAds("p").empty());
  EXPECT_GT(QueryInt("SELECT updated_at FROM playlists WHERE id = 'p'"), 5);
  EXPECT_FALSE(*store_->AdInUse({}, "a"));
}

TEST_F(ContentStoreTest, FailedReplacementKeepsTheOldItems) {
  AddAd("a");
  AddAd("b");
  AddPlaylist("p");
  ASSERT_TRUE(store_->ReplacePlaylistItems({}, "p", {Item("i1", "a"), Item("i2", "b")}).ok());
  Exec("UPDATE playlists SET updated_at = 5");

  struct Case {
    const char* name;
    std::vector<PlaylistItem> items;
  };
  // Each case must fail as a whole. Because the old items a, b and updated_at 5 survive every
  // case, items inserted before the failing one are rolled back, even when the failing row comes
  // second.
  const Case cases[] = {
      {"unknown ad after a good one", {Item("n1", "b"), Item("n2", "ghost")}},
      {"duplicate item id", {Item("n1", "b"), Item("n1", "a")}},
      {"unknown ad first", {Item("n1", "ghost"), Item("n2", "a")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = store_->ReplacePlaylistItems({}, "p", c.items);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(ItemAds("p"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(QueryInt("SELECT updated_at FROM playlists WHERE id = 'p'"), 5);
  }
  // The foreign-key failure comes back as the database said it.
  Status s = store_->ReplacePlaylistItems({}, "p", {Item("n1", "ghost")});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("FOREIGN KEY constraint failed"), std::string::npos)
      << s.error().message();

  // Items of a playlist that does not exist fail the same way.
  EXPECT_FALSE(store_->ReplacePlaylistItems({}, "ghost", {Item("n1", "a")}).ok());
  EXPECT_TRUE(ItemAds("ghost").empty());

  // A cancelled replacement changes nothing either.
  std::stop_source stop;
  stop.request_stop();
  // An already fired token fails even an empty replacement, and the two old items stay.
  EXPECT_FALSE(store_->ReplacePlaylistItems(stop.get_token(), "p", {}).ok());
  EXPECT_EQ(ItemAds("p"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ContentStoreTest, SchedulesStoreNullsAndListByPriorityThenName) {
  AddPlaylist("p");
  Schedule s;
  s.PlaylistID = "p";
  s.DaysOfWeek = "1,2,3,4,5,6,7";
  const struct {
    const char* id;
    const char* name;
    std::int64_t priority;
  } rows[] = {{"s1", "x", 5}, {"s2", "b", 10}, {"s3", "a", 10}};
  for (const auto& row : rows) {
    s.ID = row.id;
    s.Name = row.name;
    s.Priority = row.priority;
    Status st = store_->CreateSchedule({}, s);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  Schedule full = s;
  full.ID = "s4";
  full.Name = "full";
  full.Priority = -1;
  // These values are stored and read back exactly as given, including "someday", an unordered and
  // repeated day list, and mixed time formats.
  full.StartDate = "2026-01-01";
  full.EndDate = "someday";
  full.DaysOfWeek = "7,1,1";
  full.StartTime = "08:00";
  full.EndTime = "17:30:00";
  full.IsActive = false;
  ASSERT_TRUE(store_->CreateSchedule({}, full).ok());

  // Optional text fields left empty are written as NULL, not as empty strings.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM schedules WHERE id = 's1' AND start_date IS NULL AND "
                     "end_date IS NULL AND start_time IS NULL AND end_time IS NULL"),
            1);
  EXPECT_EQ(QueryInt("SELECT is_active FROM schedules WHERE id = 's4'"), 0);

  auto list = store_->ListSchedules({});
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].ID, "s3");
  EXPECT_EQ((*list)[1].ID, "s2");
  EXPECT_EQ((*list)[2].ID, "s1");
  EXPECT_EQ((*list)[3].ID, "s4");
  const Schedule& none = (*list)[2];
  // NULL columns read back as empty strings, and IsActive defaults to true.
  EXPECT_EQ(none.StartDate, "");
  EXPECT_EQ(none.EndTime, "");
  EXPECT_TRUE(none.IsActive);
  const Schedule& got = (*list)[3];
  EXPECT_EQ(got.StartDate, "2026-01-01");
  EXPECT_EQ(got.EndDate, "someday");
  EXPECT_EQ(got.DaysOfWeek, "7,1,1");
  EXPECT_EQ(got.StartTime, "08:00");
  EXPECT_EQ(got.EndTime, "17:30:00");
  EXPECT_FALSE(got.IsActive);
  EXPECT_EQ(got.CreatedAt, FromUnixSeconds(UnixSeconds(got.CreatedAt)));

  // A stored flag other than 0 or 1 fails the whole list.
  Exec("UPDATE schedules SET is_active = 2 WHERE id = 's1'");
  auto bad = store_->ListSchedules({});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("is_active"), std::string::npos);

  s.ID = "s5";
  s.PlaylistID = "ghost";
  // The schedule's playlist must exist; an unknown id is rejected.
  EXPECT_FALSE(store_->CreateSchedule({}, s).ok()) << "unknown playlist";
}

TEST_F(ContentStoreTest, DeletesFollowTheReferences) {
  AddAd("a");
  AddAd("b");
  AddPlaylist("used");
  AddPlaylist("free");
  ASSERT_TRUE(store_->ReplacePlaylistItems({}, "used", {Item("i1", "a")}).ok());
  ASSERT_TRUE(store_->ReplacePlaylistItems({}, "free", {Item("i2", "a")}).ok());
  Schedule s;
  s.ID = "s";
  s.Name = "s";
  s.PlaylistID = "used";
  s.DaysOfWeek = "1";
  ASSERT_TRUE(store_->CreateSchedule({}, s).ok());

  // A playlist that a schedule names stays with its items and the schedule.
  Status st = store_->DeletePlaylist({}, "used");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("FOREIGN KEY"), std::string::npos);
  EXPECT_TRUE(*store_->PlaylistExists({}, "used"));
  EXPECT_EQ(ItemAds("used"), std::vector<std::string>{"a"});
  EXPECT_EQ(store_->ListSchedules({})->size(), 1u);

  // An ad that an item names stays.
  EXPECT_FALSE(store_->DeleteAd({}, "a").ok());
  EXPECT_TRUE(*store_->GetAdExists({}, "a"));

  // A playlist only items name goes with its items.
  ASSERT_TRUE(store_->DeletePlaylist({}, "free").ok());
  EXPECT_FALSE(*store_->PlaylistExists({}, "free"));
  // No rows remain for the deleted playlist, so its items were removed along with it.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM playlist_items WHERE playlist_id = 'free'"), 0);

  // Deleting what is not there is not an error.
  EXPECT_TRUE(store_->DeleteAd({}, "ghost").ok());
  EXPECT_TRUE(store_->DeletePlaylist({}, "ghost").ok());
  EXPECT_TRUE(store_->DeleteSchedule({}, "ghost").ok());

  // Deleting in this order (schedule, then playlist, then ads) releases each reference before its
  // target is removed.
  ASSERT_TRUE(store_->DeleteSchedule({}, "s").ok());
  ASSERT_TRUE(store_->DeletePlaylist({}, "used").ok());
  ASSERT_TRUE(store_->DeleteAd({}, "a").ok());
  ASSERT_TRUE(store_->DeleteAd({}, "b").ok());
  EXPECT_TRUE(store_->ListAds({})->empty());
}

TEST_F(ContentStoreTest, ReaderRunsSeveralReadsUnderOneTransaction) {
  AddAd("a");
  AddPlaylist("p");
  ASSERT_TRUE(store_->ReplacePlaylistItems({}, "p", {Item("i1", "a")}).ok());
  Schedule s;
  s.ID = "s";
  s.Name = "s";
  s.PlaylistID = "p";
  s.DaysOfWeek = "1";
  ASSERT_TRUE(store_->CreateSchedule({}, s).ok());
  ASSERT_TRUE(store_->Set({}, "host.timezone", "Europe/Berlin").ok());

  {
    // The reader takes the store's one connection and runs all of its reads under one read
    // transaction, until Close or destruction.
    auto reader = store_->Read({});
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    auto schedules = reader->ListSchedules();
    ASSERT_TRUE(schedules.ok());
    ASSERT_EQ(schedules->size(), 1u);
    auto items = reader->ListPlaylistItems((*schedules)[0].PlaylistID);
    ASSERT_TRUE(items.ok());
    ASSERT_EQ(items->size(), 1u);
    auto ads = reader->ListAds();
    ASSERT_TRUE(ads.ok());
    EXPECT_EQ(ads->size(), 1u);
    auto ad = reader->GetAd("a");
    ASSERT_TRUE(ad.ok() && ad->has_value());
    auto zone = reader->Get("host.timezone");
    ASSERT_TRUE(zone.ok() && zone->has_value());
    EXPECT_EQ(**zone, "Europe/Berlin");

    // While it lives, it holds the one connection: nobody else gets it.
    std::stop_source stop;
    stop.request_stop();
    // While the reader holds the connection, this call cannot get one; with its token already
    // fired, it ends as cancelled instead of blocking.
    auto other = store_->ListAds(stop.get_token());
    ASSERT_FALSE(other.ok());
    EXPECT_TRUE(other.error().IsCancelled());

    ASSERT_TRUE(reader->Close().ok());
    auto after = reader->ListAds();
    ASSERT_FALSE(after.ok());
    // After Close, every reader call fails with this message.
    EXPECT_EQ(after.error().message(), "store: reader is closed");
  }
  // Closed, and also when dropped without Close, the store is free again.
  EXPECT_TRUE(store_->ListAds({}).ok());
  { auto reader = store_->Read({}); ASSERT_TRUE(reader.ok()); (void)reader->ListAds(); }
  EXPECT_TRUE(store_->ReplacePlaylistItems({}, "p", {}).ok());
}

TEST_F(ContentStoreTest, ReaderListsTheItemsOfThePlaylistsActiveSchedulesPlay) {
  AddAd("a");
  for (const char* playlist : {"q", "p", "r", "u"}) AddPlaylist(playlist);
  // Rows stored out of position order.
  Exec("INSERT INTO playlist_items VALUES ('q2', 'q', 'a', 2, 1, 1), ('q0', 'q', 'a', 0, 1, 1),"
       "('p1', 'p', 'a', 1, 1, 1), ('r0', 'r', 'a', 0, 1, 1), ('u0', 'u', 'a', 0, 1, 1),"
       "('q1', 'q', 'a', 1, 1, 1), ('p0', 'p', 'a', 0, 1, 1)");
  Schedule s;
  s.DaysOfWeek = "1";
  const struct {
    const char* id;
    const char* playlist;
    bool active;
  } rows[] = {{"s1", "q", true}, {"s2", "p", true}, {"s3", "p", true}, {"s4", "r", false}};
  for (const auto& row : rows) {
    s.ID = s.Name = row.id;
    s.PlaylistID = row.playlist;
    s.IsActive = row.active;
    ASSERT_TRUE(store_->CreateSchedule({}, s).ok());
  }

  auto reader = store_->Read({});
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  auto items = reader->ListActivePlaylistItems();
  ASSERT_TRUE(items.ok()) << items.error().message();
  std::vector<std::string> ids;
  for (const PlaylistItem& item : *items) ids.push_back(item.ID);
  // By playlist, then position; p once although two schedules play it; r
  // (inactive) and u (no schedule) not at all.
  EXPECT_EQ(ids, (std::vector<std::string>{"p0", "p1", "q0", "q1", "q2"}));
  EXPECT_EQ((*items)[4].PlaylistID, "q");
  EXPECT_EQ((*items)[4].Position, 2);
}

}  // namespace
}  // namespace corvelle::store
