// A thin RAII layer over the SQLite C API: a connection with a cache of
// prepared statements, statements that bind and step, and a transaction guard.
#ifndef CORVELLE_STORE_SQLITE_H_
#define CORVELLE_STORE_SQLITE_H_

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace corvelle::store {

class Connection;

// A prepared statement borrowed from the connection's cache. It is reset and
// its bindings cleared when it goes out of scope, so the next user starts
// clean. Not safe for concurrent use (neither is the connection).
class Statement {
 public:
  Statement(Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Parameters are numbered from 1, in the order of the "?" markers.
  void Bind(int index, std::string_view text);
  void Bind(int index, const char* text) { Bind(index, std::string_view(text)); }
  void Bind(int index, std::int64_t value);
  void Bind(int index, int value) { Bind(index, std::int64_t{value}); }
  void BindNull(int index);
  void Bind(int index, const std::optional<std::int64_t>& value);

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps to the end, for statements that return no rows.
  Status Run();

  bool IsNull(int column) const;
  std::int64_t Int64(int column) const;
  std::string Text(int column) const;  // NULL reads as ""
  std::optional<std::int64_t> OptionalInt64(int column) const;

 private:
  Connection* conn_;
  sqlite3_stmt* stmt_;
};

// One open database connection. Not safe for concurrent use: the Store hands
// it to one caller at a time.
class Connection {
 public:
  // Opens (and creates when missing) the database file.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters.
  Status Exec(const char* sql);
  // A statement for the SQL text, prepared once and then reused.
  Result<Statement> Prepare(const char* sql);

  // The error for a result code of the last call; SQLITE_INTERRUPT (the
  // caller's signal fired) becomes the cancellation error.
  Error LastError(int rc) const;

  // Called about every thousand virtual-machine steps; a true answer
  // interrupts the running statement.
  void SetInterruptCheck(int (*check)(void*), void* arg);

  // Whether a transaction is open (the connection is not in autocommit).
  bool InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

  // Finalises every cached statement and closes the connection.
  Status Close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;  // keyed by SQL constant
};

// Rolls back unless committed. Begin IMMEDIATE takes the write lock at once,
// so a transaction never fails halfway for lack of it.
class Transaction {
 public:
  enum class Mode { kRead, kWrite };
  static Result<Transaction> Begin(Connection& conn, Mode mode);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status Commit();
  // Rolls back and returns the failure joined with the rollback's error.
  Error Fail(const Error& cause);

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace corvelle::store

#endif  // CORVELLE_STORE_SQLITE_H_
