// Screen records: the rows that pairing creates, claims, reads and removes.
#include <chrono>

#include "store/store.h"

namespace corvelle::store {
namespace {

std::int64_t NowSeconds() { return UnixSeconds(std::chrono::system_clock::now()); }

std::optional<SystemTime> OptionalTime(const Statement& stmt, int column) {
  auto v = stmt.OptionalInt64(column);
  if (!v) return std::nullopt;
  return FromUnixSeconds(*v);
}

// One result row of the seven record columns: id, name, pairing_code,
// pairing_expires_at, status, last_seen_at, created_at.
Screen scanScreen(const Statement& stmt) {
  Screen s;
  s.ID = stmt.Text(0);
  s.Name = stmt.Text(1);
  s.PairingCode = stmt.Text(2);  // NULL reads as ""
  s.PairingExpiresAt = OptionalTime(stmt, 3);
  s.Status = stmt.Text(4);
  s.LastSeenAt = OptionalTime(stmt, 5);
  s.CreatedAt = FromUnixSeconds(stmt.Int64(6));
  return s;
}

}  // namespace

constexpr const char* kCreateScreenSQL =
    "INSERT INTO screens (id, pairing_code, pairing_expires_at, status, created_at) "
    "VALUES (?, ?, ?, 'pending', ?)";

Status Store::CreateScreen(std::stop_token stop, std::string_view id,
                           std::string_view pairing_code, SystemTime pairing_expires_at) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  auto stmt = lease->conn().Prepare(kCreateScreenSQL);
  if (!stmt) return stmt.error();
  stmt->Bind(1, id);
  stmt->Bind(2, pairing_code);
  stmt->Bind(3, UnixSeconds(pairing_expires_at));
  stmt->Bind(4, NowSeconds());
  return stmt->Run();
}

constexpr const char* kGetScreenSQL =
    "SELECT id, name, pairing_code, pairing_expires_at, status, last_seen_at, created_at "
    "FROM screens WHERE id = ?";

Result<std::optional<Screen>> Store::GetScreen(std::stop_token stop, std::string_view id) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  auto stmt = lease->conn().Prepare(kGetScreenSQL);
  if (!stmt) return stmt.error();
  stmt->Bind(1, id);
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<Screen>();
  return std::optional<Screen>(scanScreen(*stmt));
}

constexpr const char* kListScreensSQL =
    "SELECT id, name, pairing_code, pairing_expires_at, status, last_seen_at, created_at "
    "FROM screens ORDER BY created_at";

Result<std::vector<Screen>> Store::ListScreens(std::stop_token stop) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  auto stmt = lease->conn().Prepare(kListScreensSQL);
  if (!stmt) return stmt.error();
  std::vector<Screen> screens;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return row.error();
    if (!*row) return screens;
    screens.push_back(scanScreen(*stmt));
  }
}

constexpr const char* kScreenByTokenHashSQL =
    "SELECT id, name, pairing_code, pairing_expires_at, status, last_seen_at, created_at "
    "FROM screens WHERE token_hash = ? AND status = 'paired'";

Result<std::optional<Screen>> Store::ScreenByTokenHash(std::stop_token stop,
                                                       std::string_view token_hash) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  auto stmt = lease->conn().Prepare(kScreenByTokenHashSQL);
  if (!stmt) return stmt.error();
  stmt->Bind(1, token_hash);
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<Screen>();
  return std::optional<Screen>(scanScreen(*stmt));
}

// A screen seen again within the same second changes nothing, so the
// statement writes (and flushes) nothing: a screen asks several times in a
// second while it starts playing, and hundreds of screens share the one
// database connection.
constexpr const char* kTouchScreenSQL =
    "UPDATE screens SET last_seen_at = ?1 WHERE id = ?2 AND last_seen_at IS NOT ?1";

Status Store::TouchScreen(std::stop_token stop, std::string_view id) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  auto stmt = lease->conn().Prepare(kTouchScreenSQL);
  if (!stmt) return stmt.error();
  stmt->Bind(1, NowSeconds());
  stmt->Bind(2, id);
  return stmt->Run();
}

constexpr const char* kReadPendingTokenSQL = "SELECT pending_token FROM screens WHERE id = ?";
constexpr const char* kClearPendingTokenSQL =
    "UPDATE screens SET pending_token = NULL WHERE id = ?";

Result<std::string> Store::ConsumePendingToken(std::stop_token stop, std::string_view id) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  // The read and the clear run in one write transaction on the one
  // connection, so no other caller, in this process or another, reads the
  // token between them.
  auto tx = Transaction::Begin(lease->conn(), Transaction::Mode::kWrite);
  if (!tx) return tx.error();
  // Each statement is reset (at the end of its block) before the
  // transaction ends.
  auto take = [&]() -> Result<std::string> {
    std::string token;
    {
      auto read = lease->conn().Prepare(kReadPendingTokenSQL);
      if (!read) return read.error();
      read->Bind(1, id);
      auto row = read->Step();
      if (!row) return row.error();
      if (!*row) return Error("sql: no rows in result set");
      token = read->Text(0);  // NULL reads as ""
    }
    if (token.empty()) return token;  // nothing parked, nothing written
    auto clear = lease->conn().Prepare(kClearPendingTokenSQL);
    if (!clear) return clear.error();
    clear->Bind(1, id);
    if (Status s = clear->Run(); !s) return s.error();
    return token;
  };
  auto token = take();
  if (!token) return tx->Fail(token.error());
  // The token leaves only once its clear is committed; a failed commit rolls
  // back and leaves it parked for a later call.
  if (Status s = tx->Commit(); !s) return s.error();
  return token;
}

// Only a pending screen is claimed; RETURNING tells whether a row changed.
constexpr const char* kClaimScreenSQL =
    "UPDATE screens SET name = ?, token_hash = ?, pending_token = ?, status = 'paired', "
    "pairing_code = NULL, pairing_expires_at = NULL WHERE id = ? AND status = 'pending' "
    "RETURNING id";

Result<bool> Store::ClaimScreen(std::stop_token stop, std::string_view id, std::string_view name,
                                std::string_view token_hash, std::string_view pending_token) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  auto stmt = lease->conn().Prepare(kClaimScreenSQL);
  if (!stmt) return stmt.error();
  stmt->Bind(1, name);
  stmt->Bind(2, token_hash);
  stmt->Bind(3, pending_token);
  stmt->Bind(4, id);
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return false;
  // The change is made by the first step; stepping to the end completes the
  // statement and reports any error of it.
  if (Status s = stmt->Run(); !s) return s.error();
  return true;
}

constexpr const char* kDeleteScreenSQL = "DELETE FROM screens WHERE id = ?";

Status Store::DeleteScreen(std::stop_token stop, std::string_view id) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  auto stmt = lease->conn().Prepare(kDeleteScreenSQL);
  if (!stmt) return stmt.error();
  stmt->Bind(1, id);
  return stmt->Run();
}

}  // namespace corvelle::store
