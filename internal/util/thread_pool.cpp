/*
 * Runs posted tasks on a fixed set of threads, each sleeping on its own semaphore when there is
 * nothing to do. Post() gives a task straight to a sleeping worker or queues it, and workers empty
 * the queue before they sleep or exit. The mutex guards the queue, the idle list and the stop
 * flags.
 */
#include "internal/util/thread_pool.hpp"

#include <cerrno>

namespace korvane::util {

ThreadPool::ThreadPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  idle_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) w->thread = std::thread([this, worker = w.get()] { Work(*worker); });
}

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::Post(std::function<void()> task) {
  Worker* worker = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A worker goes idle only when the queue is empty, so a task handed over below never overtakes
    // a queued one.
    if (idle_.empty()) {
      tasks_.push_back(std::move(task));
      return;
    }
    worker = idle_.back();
    idle_.pop_back();
    worker->task = std::move(task);
  }
  sem_post(&worker->wake);
}

void ThreadPool::Stop() {
  std::vector<Worker*> sleepers;
  {
    std::lock_guard lock(mutex_);
    if (joined_) return;
    stopping_ = true;
    sleepers.swap(idle_);
  }
  for (Worker* w : sleepers) sem_post(&w->wake);
  // The lock is not held while joining, as workers need it to drain the queue and to see
  // stopping_.
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  std::lock_guard lock(mutex_);
  joined_ = true;
}

void ThreadPool::Work(Worker& self) {
  std::function<void()> task;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      } else if (stopping_) {
        return;
      } else {
        idle_.push_back(&self);
        lock.unlock();
        while (sem_wait(&self.wake) != 0) {
          // interrupted by a signal: wait again
        }
        // Woken with a task handed over, or by Stop() with none.
        if (!self.task) continue;
        task = std::move(self.task);
        self.task = nullptr;
      }
    }
    task();
    // Frees what the task captured before the worker sleeps again.
    task = nullptr;
  }
}

}  // namespace korvane::util
