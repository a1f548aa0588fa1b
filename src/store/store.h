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
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "store/screens.h"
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

  // Stores a pending screen with its code and expiry; created_at is now. A
  // clash of ids fails on the primary key.
  Status CreateScreen(std::stop_token stop, std::string_view id, std::string_view pairing_code,
                      SystemTime pairing_expires_at);
  // The screen with the id; an empty optional when there is none.
  Result<std::optional<Screen>> GetScreen(std::stop_token stop, std::string_view id);
  // Every screen, oldest first.
  Result<std::vector<Screen>> ListScreens(std::stop_token stop);
  // The paired screen whose token hash is exactly the given text; pending
  // screens are never found.
  Result<std::optional<Screen>> ScreenByTokenHash(std::stop_token stop,
                                                  std::string_view token_hash);
  // Sets last_seen_at to now; an unknown id changes nothing and is no error.
  Status TouchScreen(std::stop_token stop, std::string_view id);
  // Hands the parked plain token over and clears it, in one write
  // transaction, so overlapping calls give it to one caller only. Returns ""
  // when there is none; an unknown id is an error. When the clear fails the
  // token stays parked for a later call.
  Result<std::string> ConsumePendingToken(std::stop_token stop, std::string_view id);
  // Pairs a screen that is still pending: name, token hash and parked token
  // set, code and expiry cleared. Returns whether a row changed: false when
  // the id is unknown or the screen is no longer pending (overlapping claims
  // of one screen cannot both succeed).
  Result<bool> ClaimScreen(std::stop_token stop, std::string_view id, std::string_view name,
                           std::string_view token_hash, std::string_view pending_token);
  // Removes the screen whatever its status; an unknown id is no error.
  Status DeleteScreen(std::stop_token stop, std::string_view id);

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
