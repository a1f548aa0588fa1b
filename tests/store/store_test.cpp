// The database: schema, connection settings, key-value settings, and the one
// connection shared by every caller.
#include "store/store.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "testing.h"

namespace corvelle::store {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  // The old Store is reset before the new one opens the same file, so two Stores never hold it at
  // once.
  void Reopen() {
    store_.reset();
    auto s = Store::Open({}, dir_.Join("agent.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }
  // Runs one query and returns the first column of every row as text.
  std::vector<std::string> Column(const char* sql) {
    std::vector<std::string> out;
    auto lease = store_->Acquire({});
    EXPECT_TRUE(lease.ok());
    // The loop stops at the first failed step or after the last row. An error ends it quietly with
    // the rows read so far, and the caller's comparison then shows the gap.
    auto stmt = lease->conn().Prepare(sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error().message();
    while (true) {
      auto row = stmt->Step();
      if (!row.ok() || !*row) break;
      out.push_back(stmt->Text(0));
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, SchemaAndConnectionSettings) {
  // There are exactly these six tables, in name order.
  const auto tables = Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::string>{"ads", "config", "playlist_items", "playlists",
                                              "schedules", "screens"}));
  EXPECT_EQ(Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(Column("PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(Column("PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
  EXPECT_EQ(Column("PRAGMA synchronous"), std::vector<std::string>{"2"});  // FULL
  // Only the primary keys are indexes.
  EXPECT_EQ(Column("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            std::vector<std::string>{"0"});
}

TEST_F(StoreTest, ForeignKeysAreEnforced) {
  auto lease = store_->Acquire({});
  ASSERT_TRUE(lease.ok());
  auto& conn = lease->conn();
  ASSERT_TRUE(conn.Exec("INSERT INTO playlists VALUES ('p', 'P', 1, 1)").ok());
  ASSERT_TRUE(conn.Exec("INSERT INTO schedules (id, name, playlist_id, created_at) "
                        "VALUES ('s', 'S', 'p', 1)").ok());
  // The row points at an ad 'no-ad' that does not exist, so the insert is rejected.
  Status orphan = conn.Exec("INSERT INTO playlist_items VALUES ('i', 'p', 'no-ad', 0, 1, 1)");
  ASSERT_FALSE(orphan.ok());
  EXPECT_NE(orphan.error().message().find("FOREIGN KEY constraint failed"), std::string::npos);
  // Deleting a playlist is refused while schedule 's' still names it.
  Status named = conn.Exec("DELETE FROM playlists WHERE id = 'p'");
  ASSERT_FALSE(named.ok());
  EXPECT_NE(named.error().message().find("FOREIGN KEY constraint failed"), std::string::npos);
}

TEST_F(StoreTest, GetAndSet) {
  // An absent key gives an empty optional, which is distinct from a stored empty string.
  auto missing = store_->Get({}, "host.timezone");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store_->Set({}, "host.timezone", "").ok());
  auto empty = store_->Get({}, "host.timezone");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");

  ASSERT_TRUE(store_->Set({}, "host.timezone", "Europe/Berlin").ok());
  // The second Set replaces the value in place, leaving one row for the key.
  ASSERT_TRUE(store_->Set({}, "host.timezone", "Asia/Karachi").ok());
  EXPECT_EQ(Column("SELECT value FROM config WHERE key = 'host.timezone'"),
            std::vector<std::string>{"Asia/Karachi"});

  // Values are bound, never spliced into the statement.
  ASSERT_TRUE(store_->Set({}, "k'); DROP TABLE config; --", "v'").ok());
  EXPECT_EQ(**store_->Get({}, "k'); DROP TABLE config; --"), "v'");

  Reopen();  // rows survive a restart
  EXPECT_EQ(**store_->Get({}, "host.timezone"), "Asia/Karachi");
}

TEST_F(StoreTest, CancelledCallerStopsWaitingForTheConnection) {
  // The held lease makes the Get below wait for the connection.
  auto held = store_->Acquire({});
  ASSERT_TRUE(held.ok());
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return store_->Get(stop.get_token(), "k"); });
  // After 100 ms the Get is still waiting, which shows that it blocks rather than failing at once.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Stopping the token wakes the waiting Get, which then returns a cancelled error.
  stop.request_stop();
  auto result = waiter.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().IsCancelled());
}

TEST_F(StoreTest, RunningStatementIsInterruptedWhenTheCallerGivesUp) {
  std::stop_source stop;
  // The stop token given to Acquire also reaches statements run on that lease's connection.
  auto lease = store_->Acquire(stop.get_token());
  ASSERT_TRUE(lease.ok());
  // The recursive query has no limit, so it only ends when it is interrupted.
  auto stmt = lease->conn().Prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
      "SELECT count(*) FROM n");
  ASSERT_TRUE(stmt.ok());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto row = stmt->Step();  // would run for ever
  // The thread is joined before the assertions, so it never outlives the stop_source it uses.
  stopper.join();
  ASSERT_FALSE(row.ok());
  EXPECT_TRUE(row.error().IsCancelled());
}

TEST_F(StoreTest, AnOpenTransactionIsNotHandedToTheNextCaller) {
  {
    auto lease = store_->Acquire({});
    ASSERT_TRUE(lease.ok());
    // BEGIN leaves a transaction open with one uncommitted row.
    ASSERT_TRUE(lease->conn().Exec("BEGIN; INSERT INTO config VALUES ('half', 'x');").ok());
  }  // released without COMMIT or ROLLBACK
  // The next caller does not see the uncommitted row.
  auto value = store_->Get({}, "half");
  ASSERT_TRUE(value.ok());
  EXPECT_FALSE(value->has_value());
}

TEST_F(StoreTest, CloseWaitsForTheHolderAndRefusesLaterCalls) {
  auto lease = store_->Acquire({});
  ASSERT_TRUE(lease.ok());
  // Close runs on its own thread because it blocks while the lease is held.
  auto closer = std::async(std::launch::async, [&] { return store_->Close(); });
  EXPECT_EQ(closer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  { auto released = std::move(*lease); }
  EXPECT_TRUE(closer.get().ok());
  auto after = store_->Get({}, "k");
  ASSERT_FALSE(after.ok());
  // The message after a close is checked exactly.
  EXPECT_EQ(after.error().message(), "sql: database is closed");
}

// Hundreds of screens' requests can wait for the connection at once. Each
// release hands it on, also when some of the waiters give up meanwhile, and
// a close reaches whoever still waits.
TEST_F(StoreTest, WaitingCallersAllGetTheConnectionInTurn) {
  constexpr int kWaiters = 32;
  auto held = store_->Acquire({});
  ASSERT_TRUE(held.ok());
  std::vector<std::stop_source> stops(kWaiters);
  std::vector<std::future<Status>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // Each waiter has its own stop source, and i is captured by value.
    waiters.push_back(std::async(std::launch::async, [&, i] {
      return store_->Set(stops[i].get_token(), "k" + std::to_string(i), "v");
    }));
  }
  // The sleep gives the threads time to start waiting; it does not guarantee that all of them are
  // queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them queue up
  // This cancels every fourth waiter: 0, 4, …, 28, which is 8 of the 32.
  for (int i = 0; i < kWaiters; i += 4) stops[i].request_stop();
  { auto released = std::move(*held); }
  // stored counts every success, including any cancelled waiter that still got through. The row
  // count must match it, so a cancelled Set writes nothing, and the result lies between 24 and 32.
  int stored = 0;
  for (int i = 0; i < kWaiters; ++i) {
    SCOPED_TRACE(i);
    Status s = waiters[i].get();
    if (i % 4 != 0) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    }
    if (s.ok()) ++stored;
  }
  EXPECT_EQ(Column("SELECT count(*) FROM config"), std::vector<std::string>{std::to_string(stored)});

  auto again = store_->Acquire({});
  ASSERT_TRUE(again.ok());
  std::vector<std::future<Result<std::optional<std::string>>>> late;
  for (int i = 0; i < 4; ++i) {
    late.push_back(std::async(std::launch::async, [&] { return store_->Get({}, "k1"); }));
  }
  // Close is requested while the four Gets also wait for the same connection.
  auto closer = std::async(std::launch::async, [&] { return store_->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  { auto released = std::move(*again); }
  EXPECT_TRUE(closer.get().ok());
  for (auto& f : late) {
    auto r = f.get();  // served before the close, or told that it closed
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "sql: database is closed");
    }
  }
}

// SQLite does not create the missing parent folder, so opening the database fails.
TEST(StoreOpen, FailureIsReported) {
  testing::TempDir dir;
  auto s = Store::Open({}, dir.Join("missing-folder/agent.db"));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("unable to open database file"), std::string::npos);
}

}  // namespace
}  // namespace corvelle::store
