// Threads that run request handlers off the I/O threads, so a slow statement
// or a long upload never stalls the sockets.
#ifndef CORVELLE_HTTP_WORKER_POOL_H_
#define CORVELLE_HTTP_WORKER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvelle::http {

// Safe for concurrent use. Grows a thread whenever work arrives and every
// thread is busy (up to max_threads), because a handler may wait long on a
// slow client's upload; threads above min_threads leave after a minute
// without work. The destructor waits for the work already posted.
class WorkerPool {
 public:
  WorkerPool(std::size_t min_threads, std::size_t max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> work);

 private:
  void Loop();
  void SpawnLocked();

  const std::size_t min_threads_;
  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::size_t threads_ = 0;                  // guarded by mu_
  std::size_t idle_ = 0;                     // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::condition_variable exited_;
};

}  // namespace corvelle::http

#endif  // CORVELLE_HTTP_WORKER_POOL_H_
