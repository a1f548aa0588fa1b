// Content records on the Store: ads, playlists, playlist items, schedules.
#include <algorithm>
#include <chrono>
#include <utility>

#include "store/store.h"

namespace corvelle::store {
namespace {

// Whole seconds since the Unix epoch, from the system clock. It is used for created_at, updated_at
// and the playlist touch.
std::int64_t nowUnix() { return UnixSeconds(std::chrono::system_clock::now()); }

// An optional text column: the empty text is written as NULL, any other text
// unchanged. NULL reads back as the empty text (Statement::Text).
void nullStr(Statement& stmt, int index, std::string_view text) {
  // CreateSchedule stores the optional dates and times this way, but days_of_week is bound
  // plainly, so an empty days_of_week is stored as empty text rather than NULL.
  if (text.empty()) {
    stmt.BindNull(index);
  } else {
    stmt.Bind(index, text);
  }
}

// The columns of kAdColumns, in order, from the current row.
Ad scanAd(const Statement& row) {
  // Column order matches kListAdsSQL and kGetAdSQL: 0 id through 7 created_at. A NULL duration_ms
  // reads as an empty DurationMs.
  Ad ad;
  ad.ID = row.Text(0);
  ad.Name = row.Text(1);
  ad.Type = row.Text(2);
  ad.MimeType = row.Text(3);
  ad.SizeBytes = row.Int64(4);
  ad.SHA256 = row.Text(5);
  ad.DurationMs = row.OptionalInt64(6);
  ad.CreatedAt = FromUnixSeconds(row.Int64(7));
  return ad;
}

// The columns of kScheduleColumns, in order, from the current row. An
// is_active other than 0 or 1 fails the read.
Result<Schedule> scanSchedule(const Statement& row) {
  Schedule s;
  s.ID = row.Text(0);
  s.Name = row.Text(1);
  s.PlaylistID = row.Text(2);
  s.Priority = row.Int64(3);
  s.StartDate = row.Text(4);
  s.EndDate = row.Text(5);
  s.DaysOfWeek = row.Text(6);
  s.StartTime = row.Text(7);
  s.EndTime = row.Text(8);
  const std::int64_t active = row.Int64(9);
  // Int64 is read before the NULL check, but the NULL test decides. For example, a row holding 2
  // fails with "schedule <id>: is_active holds 2, not 0 or 1", and that error fails the whole
  // list.
  if (row.IsNull(9) || (active != 0 && active != 1)) {
    return Error("schedule " + s.ID + ": is_active holds " +
                 (row.IsNull(9) ? std::string("NULL") : std::to_string(active)) +
                 ", not 0 or 1");
  }
  s.IsActive = active == 1;
  s.CreatedAt = FromUnixSeconds(row.Int64(10));
  return s;
}

// Runs a list query whose parameters are already bound and scans every row;
// a failure while stepping or scanning gives no list. The statement resets
// itself when it goes out of scope, on every way out.
template <typename Record, typename Scan>
Result<std::vector<Record>> collect(Statement& stmt, Scan scan) {
  std::vector<Record> out;
  for (;;) {
    // Step yields an error, false when no rows remain, or true with the statement positioned on a
    // row. A query with no rows gives an empty vector, not an error.
    auto row = stmt.Step();
    if (!row) return row.error();
    if (!*row) return out;
    // scan returns a Result so that scanSchedule can reject a row. The other scanners wrap a value
    // that cannot fail.
    Result<Record> record = scan(stmt);
    if (!record) return record.error();
    out.push_back(std::move(*record));
  }
}

// Reads the single count of a COUNT(*) query bound to one id.
Result<bool> countAbove0(Connection& conn, const char* sql, std::string_view id) {
  // COUNT(*) yields exactly one row, so a missing row is reported as an error rather than as
  // false.
  auto stmt = conn.Prepare(sql);
  if (!stmt) return stmt.error();
  stmt->Bind(1, id);
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return Error("count query returned no row");
  return stmt->Int64(0) > 0;
}

// Runs a statement bound to one id, for the deletes.
Status runWithID(Connection& conn, const char* sql, std::string_view id) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return stmt.error();
  stmt->Bind(1, id);
  return stmt->Run();
}

// ---- Ads

constexpr const char* kCreateAdSQL =
    "INSERT INTO ads (id, name, type, mime_type, size_bytes, sha256, duration_ms, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// Newest first, by created_at.
constexpr const char* kListAdsSQL =
    "SELECT id, name, type, mime_type, size_bytes, sha256, duration_ms, created_at "
    "FROM ads ORDER BY created_at DESC";

Result<std::vector<Ad>> listAds(Connection& conn) {
  auto stmt = conn.Prepare(kListAdsSQL);
  if (!stmt) return stmt.error();
  // The scanner is wrapped in a Result because collect expects one from each scan.
  return collect<Ad>(*stmt, [](Statement& row) { return Result<Ad>(scanAd(row)); });
}

constexpr const char* kGetAdSQL =
    "SELECT id, name, type, mime_type, size_bytes, sha256, duration_ms, created_at "
    "FROM ads WHERE id = ?";

Result<std::optional<Ad>> getAd(Connection& conn, std::string_view id) {
  auto stmt = conn.Prepare(kGetAdSQL);
  if (!stmt) return stmt.error();
  stmt->Bind(1, id);
  auto row = stmt->Step();
  if (!row) return row.error();
  // An unknown id is an empty optional, not an error, so callers can tell a missing ad apart from
  // a failed read.
  if (!*row) return std::optional<Ad>();
  return std::optional<Ad>(scanAd(*stmt));
}

constexpr const char* kGetAdExistsSQL = "SELECT COUNT(*) FROM ads WHERE id = ?";
// True when any playlist, in any position, still holds the ad.
constexpr const char* kAdInUseSQL = "SELECT COUNT(*) FROM playlist_items WHERE ad_id = ?";
constexpr const char* kDeleteAdSQL = "DELETE FROM ads WHERE id = ?";

// ---- Playlists

constexpr const char* kCreatePlaylistSQL =
    "INSERT INTO playlists (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)";

// Alphabetical by name.
constexpr const char* kListPlaylistsSQL =
    "SELECT id, name, created_at, updated_at FROM playlists ORDER BY name";

constexpr const char* kPlaylistExistsSQL = "SELECT COUNT(*) FROM playlists WHERE id = ?";
constexpr const char* kDeletePlaylistSQL = "DELETE FROM playlists WHERE id = ?";

// ---- Playlist items

constexpr const char* kDeletePlaylistItemsSQL = "DELETE FROM playlist_items WHERE playlist_id = ?";
// The position column is filled from the vector index in ReplacePlaylistItems.
constexpr const char* kInsertPlaylistItemSQL =
    "INSERT INTO playlist_items (id, playlist_id, ad_id, position, duration_ms, weight) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// Run inside the replace transaction, so the playlist's updated_at moves only when its items
// actually changed.
constexpr const char* kTouchPlaylistSQL = "UPDATE playlists SET updated_at = ? WHERE id = ?";

constexpr const char* kListPlaylistItemsSQL =
    "SELECT id, playlist_id, ad_id, position, duration_ms, weight FROM playlist_items "
    "WHERE playlist_id = ? ORDER BY position";

// The columns of the item queries, in order, from the current row.
PlaylistItem scanPlaylistItem(const Statement& row) {
  PlaylistItem item;
  item.ID = row.Text(0);
  item.PlaylistID = row.Text(1);
  item.AdID = row.Text(2);
  item.Position = row.Int64(3);
  item.DurationMs = row.Int64(4);
  item.Weight = row.Int64(5);
  return item;
}

Result<std::vector<PlaylistItem>> listPlaylistItems(Connection& conn,
                                                    std::string_view playlist_id) {
  auto stmt = conn.Prepare(kListPlaylistItemsSQL);
  if (!stmt) return stmt.error();
  stmt->Bind(1, playlist_id);
  return collect<PlaylistItem>(
      *stmt, [](Statement& row) { return Result<PlaylistItem>(scanPlaylistItem(row)); });
}

// The IN subquery yields each row of playlist_items once. A playlist referenced by three active
// schedules still contributes each of its items a single time. No ORDER BY is used;
// ListActivePlaylistItems sorts afterwards.
constexpr const char* kListActivePlaylistItemsSQL =
    "SELECT id, playlist_id, ad_id, position, duration_ms, weight FROM playlist_items "
    "WHERE playlist_id IN (SELECT playlist_id FROM schedules WHERE is_active = 1)";

// ---- Schedules

constexpr const char* kCreateScheduleSQL =
    "INSERT INTO schedules (id, name, playlist_id, priority, start_date, end_date, "
    "days_of_week, start_time, end_time, is_active, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Higher priority first, and ties are broken by name.
constexpr const char* kListSchedulesSQL =
    "SELECT id, name, playlist_id, priority, start_date, end_date, days_of_week, "
    "start_time, end_time, is_active, created_at "
    "FROM schedules ORDER BY priority DESC, name";

Result<std::vector<Schedule>> listSchedules(Connection& conn) {
  auto stmt = conn.Prepare(kListSchedulesSQL);
  if (!stmt) return stmt.error();
  return collect<Schedule>(*stmt, [](Statement& row) { return scanSchedule(row); });
}

constexpr const char* kDeleteScheduleSQL = "DELETE FROM schedules WHERE id = ?";

}  // namespace

// Every Store method first acquires a connection lease and returns its error unchanged. created_at
// is taken from the clock here, so any value in ad.CreatedAt is not stored.
Status Store::CreateAd(std::stop_token stop, const Ad& ad) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  auto stmt = lease->conn().Prepare(kCreateAdSQL);
  if (!stmt) return stmt.error();
  stmt->Bind(1, ad.ID);
  stmt->Bind(2, ad.Name);
  stmt->Bind(3, ad.Type);
  stmt->Bind(4, ad.MimeType);
  stmt->Bind(5, ad.SizeBytes);
  stmt->Bind(6, ad.SHA256);
  stmt->Bind(7, ad.DurationMs);
  stmt->Bind(8, nowUnix());
  return stmt->Run();
}

Result<std::vector<Ad>> Store::ListAds(std::stop_token stop) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  return listAds(lease->conn());
}

Result<std::optional<Ad>> Store::GetAd(std::stop_token stop, std::string_view id) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  return getAd(lease->conn(), id);
}

Result<bool> Store::GetAdExists(std::stop_token stop, std::string_view id) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  return countAbove0(lease->conn(), kGetAdExistsSQL, id);
}

Result<bool> Store::AdInUse(std::stop_token stop, std::string_view id) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  return countAbove0(lease->conn(), kAdInUseSQL, id);
}

Status Store::DeleteAd(std::stop_token stop, std::string_view id) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  return runWithID(lease->conn(), kDeleteAdSQL, id);
}

Status Store::CreatePlaylist(std::stop_token stop, std::string_view id, std::string_view name) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  auto stmt = lease->conn().Prepare(kCreatePlaylistSQL);
  if (!stmt) return stmt.error();
  // A single clock reading fills both timestamps, so a new playlist's created_at equals its
  // updated_at.
  const std::int64_t now = nowUnix();
  stmt->Bind(1, id);
  stmt->Bind(2, name);
  stmt->Bind(3, now);
  stmt->Bind(4, now);
  return stmt->Run();
}

Result<std::vector<Playlist>> Store::ListPlaylists(std::stop_token stop) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  auto stmt = lease->conn().Prepare(kListPlaylistsSQL);
  if (!stmt) return stmt.error();
  return collect<Playlist>(*stmt, [](Statement& row) {
    Playlist p;
    p.ID = row.Text(0);
    p.Name = row.Text(1);
    p.CreatedAt = FromUnixSeconds(row.Int64(2));
    p.UpdatedAt = FromUnixSeconds(row.Int64(3));
    return Result<Playlist>(std::move(p));
  });
}

Result<bool> Store::PlaylistExists(std::stop_token stop, std::string_view id) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  return countAbove0(lease->conn(), kPlaylistExistsSQL, id);
}

Status Store::DeletePlaylist(std::stop_token stop, std::string_view id) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  return runWithID(lease->conn(), kDeletePlaylistSQL, id);
}

// The whole replacement is one write transaction, so readers see either the old list or the new
// one.
Status Store::ReplacePlaylistItems(std::stop_token stop, std::string_view playlist_id,
                                   const std::vector<PlaylistItem>& items) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  Connection& conn = lease->conn();
  auto tx = Transaction::Begin(conn, Transaction::Mode::kWrite);
  if (!tx) return tx.error();

  // Every statement runs through the transaction's connection; the first
  // failure rolls all of them back.
  auto replace = [&]() -> Status {
    // All existing items are deleted first. An empty vector therefore leaves the playlist with no
    // items and only a new updated_at.
    if (Status s = runWithID(conn, kDeletePlaylistItemsSQL, playlist_id); !s) return s;
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto stmt = conn.Prepare(kInsertPlaylistItemSQL);
      if (!stmt) return stmt.error();
      stmt->Bind(1, items[i].ID);
      stmt->Bind(2, playlist_id);
      stmt->Bind(3, items[i].AdID);
      // Positions are renumbered from the vector index, ignoring items[i].Position, so three items
      // are stored at positions 0, 1 and 2. Each row's playlist_id comes from the parameter, not
      // from items[i].PlaylistID.
      stmt->Bind(4, static_cast<std::int64_t>(i));
      stmt->Bind(5, items[i].DurationMs);
      stmt->Bind(6, items[i].Weight);
      if (Status s = stmt->Run(); !s) return s;
    }
    auto stmt = conn.Prepare(kTouchPlaylistSQL);
    if (!stmt) return stmt.error();
    stmt->Bind(1, nowUnix());
    stmt->Bind(2, playlist_id);
    return stmt->Run();
  };
  // Fail rolls back the delete, the inserts and the touch together, and returns the step's error.
  if (Status s = replace(); !s) return tx->Fail(s.error());
  return tx->Commit();
}

Result<std::vector<PlaylistItem>> Store::ListPlaylistItems(std::stop_token stop,
                                                           std::string_view playlist_id) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  return listPlaylistItems(lease->conn(), playlist_id);
}

Status Store::CreateSchedule(std::stop_token stop, const Schedule& schedule) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  auto stmt = lease->conn().Prepare(kCreateScheduleSQL);
  if (!stmt) return stmt.error();
  stmt->Bind(1, schedule.ID);
  stmt->Bind(2, schedule.Name);
  stmt->Bind(3, schedule.PlaylistID);
  stmt->Bind(4, schedule.Priority);
  nullStr(*stmt, 5, schedule.StartDate);
  nullStr(*stmt, 6, schedule.EndDate);
  stmt->Bind(7, schedule.DaysOfWeek);
  nullStr(*stmt, 8, schedule.StartTime);
  nullStr(*stmt, 9, schedule.EndTime);
  // Stored as 1 or 0, the only values scanSchedule accepts when reading back.
  stmt->Bind(10, schedule.IsActive ? 1 : 0);
  stmt->Bind(11, nowUnix());
  return stmt->Run();
}

Result<std::vector<Schedule>> Store::ListSchedules(std::stop_token stop) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  return listSchedules(lease->conn());
}

Status Store::DeleteSchedule(std::stop_token stop, std::string_view id) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  return runWithID(lease->conn(), kDeleteScheduleSQL, id);
}

// ---- One read transaction over several reads

Result<Store::Reader> Store::Read(std::stop_token stop) {
  // The lease is held inside the Reader until Close or destruction. The connection stays out of
  // the pool for that long, and every Reader method sees one consistent read transaction.
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  auto tx = Transaction::Begin(lease->conn(), Transaction::Mode::kRead);
  if (!tx) return tx.error();
  return Reader(std::move(*lease), std::move(*tx));
}

Result<Connection*> Store::Reader::conn() {
  // After Close has released the lease, every Reader method fails with this error instead of
  // touching a connection.
  if (!lease_) return Error("store: reader is closed");
  return &lease_->conn();
}

Result<std::vector<Ad>> Store::Reader::ListAds() {
  auto c = conn();
  if (!c) return c.error();
  return listAds(**c);
}

Result<std::optional<Ad>> Store::Reader::GetAd(std::string_view id) {
  auto c = conn();
  if (!c) return c.error();
  return getAd(**c, id);
}

Result<std::vector<PlaylistItem>> Store::Reader::ListPlaylistItems(std::string_view playlist_id) {
  auto c = conn();
  if (!c) return c.error();
  return listPlaylistItems(**c, playlist_id);
}

Result<std::vector<Schedule>> Store::Reader::ListSchedules() {
  auto c = conn();
  if (!c) return c.error();
  return listSchedules(**c);
}

Result<std::vector<PlaylistItem>> Store::Reader::ListActivePlaylistItems() {
  auto c = conn();
  if (!c) return c.error();
  auto stmt = (*c)->Prepare(kListActivePlaylistItemsSQL);
  if (!stmt) return stmt.error();
  auto items = collect<PlaylistItem>(
      *stmt, [](Statement& row) { return Result<PlaylistItem>(scanPlaylistItem(row)); });
  if (!items) return items;
  // Sorted here rather than by the query: the database would sort whole rows
  // on the text key in a temporary table.
  std::stable_sort(items->begin(), items->end(), [](const PlaylistItem& a, const PlaylistItem& b) {
    if (const int c = a.PlaylistID.compare(b.PlaylistID); c != 0) return c < 0;
    return a.Position < b.Position;
  });
  return items;
}

Status Store::Reader::Close() {
  // Closing a second time is a no-op that returns Ok.
  if (!lease_) return Ok();
  // Commit ends the read transaction. Its failure is returned after both members are released.
  Status s = tx_->Commit();
  tx_.reset();  // rolls back when the commit failed
  // The lease is released only after the transaction is gone, so the connection goes back with no
  // transaction open.
  lease_.reset();
  return s;
}

}  // namespace corvelle::store
