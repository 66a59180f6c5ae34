#pragma once

#include <semaphore.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::util {

// A fixed set of worker threads taking tasks in order. A task posted while workers are idle goes to the
// one that became idle last (its caches are warm) and wakes only that one; Stop() lets queued tasks
// finish, then joins.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void Post(std::function<void()> task);
  void Stop();
  std::size_t size() const noexcept { return workers_.size(); }

 private:
  struct Worker {
    Worker() { sem_init(&wake, 0, 0); }
    ~Worker() { sem_destroy(&wake); }
    sem_t wake;  // the kernel's semaphore: a sleeping worker is woken without spinning
    std::function<void()> task;  // handed over while the worker sleeps
    std::thread thread;
  };

  void Work(Worker& self);

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;  // waiting for a worker
  std::vector<Worker*> idle_;                // sleeping workers, the latest last
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stopping_ = false;
  bool joined_ = false;
};

}  // namespace korvane::util
