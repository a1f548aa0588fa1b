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
#include "store/content.h"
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
  //
  // Each operation is one statement, except ReplacePlaylistItems. They make
  // no ids, apply no defaults and check no formats: their callers do. Inserts
  // take the clock themselves (created_at, updated_at; whole seconds).
  // Database errors, foreign-key failures included, are returned unchanged.
  // The existence tests return the error of a failing query instead of a
  // flag; callers that only need the flag treat that as false.

  // Fails on a duplicate id. ad.CreatedAt is not used.
  Status CreateAd(std::stop_token stop, const Ad& ad);
  // Newest first.
  Result<std::vector<Ad>> ListAds(std::stop_token stop);
  Result<std::optional<Ad>> GetAd(std::stop_token stop, std::string_view id);
  Result<bool> GetAdExists(std::stop_token stop, std::string_view id);
  // Whether some playlist item names the ad.
  Result<bool> AdInUse(std::stop_token stop, std::string_view id);
  // Deleting an id without a row is not an error; an ad that an item still
  // names fails with the foreign-key error and stays.
  Status DeleteAd(std::stop_token stop, std::string_view id);

  Status CreatePlaylist(std::stop_token stop, std::string_view id, std::string_view name);
  // By name, compared byte by byte ("Z" before "a").
  Result<std::vector<Playlist>> ListPlaylists(std::stop_token stop);
  Result<bool> PlaylistExists(std::stop_token stop, std::string_view id);
  // Its items go with it. A playlist that a schedule names fails with the
  // foreign-key error and stays.
  Status DeletePlaylist(std::stop_token stop, std::string_view id);

  // Replaces all items of the playlist in one write transaction: the items
  // get positions 0, 1, 2... in list order (their own PlaylistID and Position
  // are not used), and the playlist's updated_at is set. On any failure
  // (an unknown ad or playlist, cancellation) the playlist keeps exactly the
  // items it had, and the failing statement's error is returned joined with
  // the rollback's.
  Status ReplacePlaylistItems(std::stop_token stop, std::string_view playlist_id,
                              const std::vector<PlaylistItem>& items);
  // By position; an id without a playlist gives an empty list.
  Result<std::vector<PlaylistItem>> ListPlaylistItems(std::stop_token stop,
                                                      std::string_view playlist_id);

  // Empty optional texts are stored as NULL. schedule.CreatedAt is not used.
  Status CreateSchedule(std::stop_token stop, const Schedule& schedule);
  // By priority, highest first, then by name byte by byte.
  Result<std::vector<Schedule>> ListSchedules(std::stop_token stop);
  Status DeleteSchedule(std::stop_token stop, std::string_view id);

  // Several reads that see one state of the database (see Reader below).
  class Reader;
  Result<Reader> Read(std::stop_token stop);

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

// Reads that see one state of the database: the connection and a read
// transaction (BEGIN ... COMMIT) held from Store::Read until Close or
// destruction, so that a change saved in between cannot mix old and new rows
// (building the manifest lists schedules, ads and the items of each playlist
// this way). Statements run under the stop token given to Read.
//
// Not safe for concurrent use. While a Reader lives every other caller of the
// Store waits, so keep it short, and never call the Store itself on the same
// thread meanwhile: that call would wait for the one connection forever.
class Store::Reader {
 public:
  Reader(Reader&&) = default;
  ~Reader() = default;

  Result<std::optional<std::string>> Get(std::string_view key);
  Result<std::vector<Ad>> ListAds();
  Result<std::optional<Ad>> GetAd(std::string_view id);
  Result<std::vector<PlaylistItem>> ListPlaylistItems(std::string_view playlist_id);
  Result<std::vector<Schedule>> ListSchedules();
  // The items of every playlist that an active schedule names, in one pass
  // over the items: by playlist id (byte order), then by position. A playlist
  // named by several active schedules is listed once.
  Result<std::vector<PlaylistItem>> ListActivePlaylistItems();

  // Ends the transaction and lets the connection go; later reads fail.
  Status Close();

 private:
  friend class Store;
  Reader(Lease lease, Transaction tx) : lease_(std::move(lease)), tx_(std::move(tx)) {}
  Result<Connection*> conn();

  std::optional<Lease> lease_;     // declared first: released last
  std::optional<Transaction> tx_;  // ended before the lease goes
};

}  // namespace corvelle::store

#endif  // CORVELLE_STORE_STORE_H_
