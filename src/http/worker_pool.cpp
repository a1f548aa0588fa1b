/*
 * Runs posted tasks on detached threads that share one queue guarded by mu_. Post adds a thread
 * when more tasks wait than threads idle. Each Loop takes tasks in order until it is stopping, or
 * has idled a minute while above the minimum. The destructor sets stopping_ and waits on exited_
 * until every thread has left Loop.
 */
#include "http/worker_pool.h"

#include <chrono>

namespace corvelle::http {

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads)
    : min_threads_(min_threads), max_threads_(max_threads) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < min_threads_; ++i) SpawnLocked();
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  exited_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::SpawnLocked() {
  ++threads_;
  std::thread([this] { Loop(); }).detach();
}

void WorkerPool::Post(std::function<void()> work) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(work));
  // Example: with 2 idle threads and 3 queued tasks, a thread is added unless max_threads_ is
  // reached.
  if (idle_ < queue_.size() && threads_ < max_threads_) SpawnLocked();
  cv_.notify_one();
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woke = cv_.wait_for(lock, std::chrono::minutes(1),
                                   [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      // A thread leaves only when the queue is empty, so stopping still runs the work already
      // posted.
      if (stopping_ || (!woke && threads_ > min_threads_)) break;
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
  --threads_;
  // Notify under the lock: the pool may be destroyed as soon as it is released.
  exited_.notify_all();
}

}  // namespace corvelle::http
