#include "store/store.h"

namespace corvelle::store {
namespace {

// Applied before the first statement of the connection.
constexpr const char* kConnectionSettings =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    // In WAL mode the default (NORMAL) may lose the last commits at a power
    // cut; FULL syncs the log at every commit.
    "PRAGMA synchronous = FULL;";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ads (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  duration_ms INTEGER,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS playlists (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS playlist_items (
  id TEXT PRIMARY KEY,
  playlist_id TEXT NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
  ad_id TEXT NOT NULL REFERENCES ads(id),
  position INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  weight INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS schedules (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  playlist_id TEXT NOT NULL REFERENCES playlists(id),
  priority INTEGER NOT NULL DEFAULT 0,
  start_date TEXT,
  end_date TEXT,
  days_of_week TEXT NOT NULL DEFAULT '1,2,3,4,5,6,7',
  start_time TEXT,
  end_time TEXT,
  is_active INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS screens (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  pairing_code TEXT,
  pairing_expires_at INTEGER,
  token_hash TEXT,
  pending_token TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  last_seen_at INTEGER,
  created_at INTEGER NOT NULL
);
)sql";

constexpr const char* kGetSQL = "SELECT value FROM config WHERE key = ?";
constexpr const char* kSetSQL =
    "INSERT INTO config (key, value) VALUES (?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

}  // namespace

Store::Store(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {
  conn_->SetInterruptCheck(&Store::InterruptCheck, this);
}

Store::~Store() { (void)Close(); }

int Store::InterruptCheck(void* self) {
  return static_cast<Store*>(self)->holder_stop_.stop_requested() ? 1 : 0;
}

Result<std::unique_ptr<Store>> Store::Open(std::stop_token stop, const std::string& path) {
  if (stop.stop_requested()) return Error::Cancelled();
  auto conn = Connection::Open(path);
  if (!conn) return conn.error();
  if (Status s = (*conn)->Exec(kConnectionSettings); !s) {
    return *Error::Join(s.error(), (*conn)->Close().maybe_error());
  }
  if (Status s = (*conn)->Exec(kSchema); !s) {
    return *Error::Join(s.error(), (*conn)->Close().maybe_error());
  }
  return std::unique_ptr<Store>(new Store(std::move(*conn)));
}

Result<Store::Lease> Store::Acquire(std::stop_token stop) {
  // A caller whose signal has fired gets no statement run for it, even when
  // the connection is free.
  if (stop.stop_requested()) return Error::Cancelled();
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return !busy_; })) return Error::Cancelled();
  if (closed_) return Error("sql: database is closed");
  busy_ = true;
  holder_stop_ = std::move(stop);
  return Lease(this);
}

Store::Lease::~Lease() {
  if (store_ == nullptr) return;
  store_->holder_stop_ = std::stop_token();
  // A holder that returned inside a transaction (for example because its
  // ROLLBACK was interrupted) must not hand an open transaction to the next.
  if (store_->conn_->InTransaction()) (void)store_->conn_->Exec("ROLLBACK");
  {
    std::lock_guard lock(store_->mu_);
    store_->busy_ = false;
  }
  // One waiter can take the connection, so one is woken: waking them all
  // (hundreds of screens' requests wait here at busy times) cost more than
  // the statements themselves. A waiter woken after another caller took the
  // connection waits again and is woken by that caller's release.
  store_->cv_.notify_one();
}

Status Store::Close() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
  if (closed_) return Ok();
  closed_ = true;
  // Whoever still waits for the connection learns that it is gone.
  cv_.notify_all();
  return conn_->Close();
}

namespace {

Result<std::optional<std::string>> getOn(Connection& conn, std::string_view key) {
  auto stmt = conn.Prepare(kGetSQL);
  if (!stmt) return stmt.error();
  stmt->Bind(1, key);
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->Text(0));
}

}  // namespace

Result<std::optional<std::string>> Store::Get(std::stop_token stop, std::string_view key) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  return getOn(lease->conn(), key);
}

Result<std::optional<std::string>> Store::Reader::Get(std::string_view key) {
  auto c = conn();
  if (!c) return c.error();
  return getOn(**c, key);
}

Status Store::Set(std::stop_token stop, std::string_view key, std::string_view value) {
  auto lease = Acquire(std::move(stop));
  if (!lease) return lease.error();
  auto stmt = lease->conn().Prepare(kSetSQL);
  if (!stmt) return stmt.error();
  stmt->Bind(1, key);
  stmt->Bind(2, value);
  return stmt->Run();
}

}  // namespace corvelle::store
