// The agent's SQLite database: opening with the connection settings, the
// schema, the key-value settings table, and the one connection that every
// caller shares. The record operations for content and screens live in
// content.cpp and screens.cpp of this module.
#ifndef CORVELLE_STORE_STORE_H_
#define CORVELLE_STORE_STORE_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/sqlite.h"

namespace corvelle::store {

// Safe for concurrent use. Exactly one connection serves every caller, one at
// a time; a caller waiting for it gives up when its stop token fires, and a
// statement running for a caller whose token fires is interrupted. Either way
// the operation returns the cancellation error. Database errors are returned
// unchanged so their message can reach an answer's "detail".
class Store {
 public:
  // Opens the database file (creating it when missing) with a busy timeout of
  // 5000 ms, write-ahead logging, enforced foreign keys and full
  // synchronisation, then runs the schema script.
  static Result<std::unique_ptr<Store>> Open(std::stop_token stop, const std::string& path);
  ~Store();

  // Waits for running statements, then closes; later calls fail.
  Status Close();

  // The value stored under key; an empty optional when there is none.
  Result<std::optional<std::string>> Get(std::stop_token stop, std::string_view key);
  // Inserts or replaces the value under key.
  Status Set(std::stop_token stop, std::string_view key, std::string_view value);

  // Content records: ads, playlists, playlist items, schedules (content.cpp).

  // Screen records (screens.cpp).

  // Exclusive use of the connection until the lease is destroyed. Statements
  // run under the lease are interrupted when its stop token fires. A
  // transaction left open by the holder is rolled back on release.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : store_(other.store_) { other.store_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    Connection& conn() { return *store_->conn_; }
    Connection* operator->() { return store_->conn_.get(); }

   private:
    friend class Store;
    explicit Lease(Store* store) : store_(store) {}
    Store* store_;
  };
  Result<Lease> Acquire(std::stop_token stop);

 private:
  explicit Store(std::unique_ptr<Connection> conn);
  static int InterruptCheck(void* self);

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;          // guarded by mu_: a lease is out
  bool closed_ = false;        // guarded by mu_
  std::stop_token holder_stop_;  // the lease holder's token; written under the lease
  std::unique_ptr<Connection> conn_;
};

}  // namespace corvelle::store

#endif  // CORVELLE_STORE_STORE_H_
