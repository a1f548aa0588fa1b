/*
 * Wraps the SQLite C API for the Store. Connection::Prepare compiles each SQL constant once, keeps
 * the handle in its cache and lends it out as a Statement, which binds, steps and reads columns
 * and then resets itself, so the same handle serves the next call. Every failing result code
 * passes through Connection::LastError, which turns an interrupt into the cancellation error.
 * Transaction issues BEGIN or BEGIN IMMEDIATE through Exec and ends with COMMIT or ROLLBACK. A
 * Statement or Transaction must not outlive its Connection, whose Close finalises the cached
 * handles.
 */
#include "store/sqlite.h"

namespace corvelle::store {

// Reset rather than finalised, because the handle stays in the connection's cache; a moved-from
// Statement has a null handle and does nothing here.
Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may end before the
  // statement is stepped.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::Bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
}

void Statement::BindNull(int index) { sqlite3_bind_null(stmt_, index); }

void Statement::Bind(int index, const std::optional<std::int64_t>& value) {
  if (value) {
    Bind(index, *value);
  } else {
    BindNull(index);
  }
}

// Any other code, such as SQLITE_BUSY once the busy timeout has run out, becomes an error through
// LastError.
Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->LastError(rc);
}

Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return row.error();
    if (!*row) return Ok();
  }
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::Int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

// The byte count gives the length instead of the terminator, so text that holds NUL bytes keeps
// its full length.
std::string Statement::Text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (p == nullptr) return "";
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::int64_t> Statement::OptionalInt64(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int64(column);
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    Error err(std::string("unable to open database file ") + path + ": " +
              (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return err;
  }
  // With extended codes on, rc can carry detail above the low byte, which is why LastError masks
  // it.
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() { (void)Close(); }

Status Connection::Exec(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Ok();
  sqlite3_free(msg);
  return LastError(rc);
}

Result<Statement> Connection::Prepare(const char* sql) {
  if (db_ == nullptr) return Error("sql: database is closed");
  // The key is the pointer, not the text: two equal strings at different addresses get two
  // prepared statements.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return LastError(rc);
    it = cache_.emplace(sql, stmt).first;
  }
  return Statement(*this, it->second);
}

Error Connection::LastError(int rc) const {
  // The low byte is the primary code, so an extended interrupt code still maps to cancellation.
  if ((rc & 0xFF) == SQLITE_INTERRUPT) return Error::Cancelled();
  const char* msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return Error(std::string(msg) + " (" + std::to_string(rc) + ")");
}

void Connection::SetInterruptCheck(int (*check)(void*), void* arg) {
  // A nonzero answer from check interrupts the running statement, which then fails with
  // SQLITE_INTERRUPT.
  sqlite3_progress_handler(db_, 1000, check, arg);
}

Status Connection::Close() {
  if (db_ == nullptr) return Ok();
  // Statements are finalised first because sqlite3_close refuses to close while any remain; if it
  // still fails, db_ stays set.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err(std::string("close database: ") + sqlite3_errmsg(db_));
    return err;
  }
  db_ = nullptr;
  return Ok();
}

Result<Transaction> Transaction::Begin(Connection& conn, Mode mode) {
  if (Status s = conn.Exec(mode == Mode::kWrite ? "BEGIN IMMEDIATE" : "BEGIN"); !s) {
    return s.error();
  }
  return Transaction(conn);
}

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)conn_->Exec("ROLLBACK");
}

Status Transaction::Commit() {
  Connection* conn = conn_;
  Status s = conn->Exec("COMMIT");
  if (s) conn_ = nullptr;  // on failure the destructor still rolls back
  return s;
}

Error Transaction::Fail(const Error& cause) {
  Connection* conn = conn_;
  // Cleared before the ROLLBACK so that the destructor does not issue a second one.
  conn_ = nullptr;
  Status rollback = conn->Exec("ROLLBACK");
  return *Error::Join(cause, rollback.maybe_error());
}

}  // namespace corvelle::store
