// Channel<T>: a thread-safe queue for results between tasks, and Waker, which
// lets one thread wait on several channels (and a stop token) at once.
#ifndef CORVELLE_BASE_CHANNEL_H_
#define CORVELLE_BASE_CHANNEL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvelle {

// The lock and condition shared by the channels that one thread selects over.
struct Waker {
  std::mutex mu;
  std::condition_variable_any cv;
};

// Safe for concurrent use. Channels built on the same Waker share its lock, so
// a waiter can test several of them under one lock:
//   std::unique_lock lock(waker->mu);
//   waker->cv.wait(lock, stop, [&] { return a.ReadyLocked() || b.ReadyLocked(); });
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = std::numeric_limits<std::size_t>::max(),
                   std::shared_ptr<Waker> waker = std::make_shared<Waker>())
      : capacity_(capacity), waker_(std::move(waker)) {}

  // Adds an item unless the channel is full; never blocks.
  bool TrySend(T item) {
    {
      std::lock_guard lock(waker_->mu);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    waker_->cv.notify_all();
    return true;
  }

  // Waits for the next item.
  T Receive() {
    std::unique_lock lock(waker_->mu);
    waker_->cv.wait(lock, [&] { return !items_.empty(); });
    return TakeLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(waker_->mu);
    if (items_.empty()) return std::nullopt;
    return TakeLocked();
  }

  const std::shared_ptr<Waker>& waker() const { return waker_; }

  // For select loops; the caller holds waker()->mu.
  bool ReadyLocked() const { return !items_.empty(); }
  T TakeLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  const std::size_t capacity_;
  const std::shared_ptr<Waker> waker_;
  std::deque<T> items_;  // guarded by waker_->mu
};

}  // namespace corvelle

#endif  // CORVELLE_BASE_CHANNEL_H_
