#include "internal/logger/line_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace korvane::logger {

namespace {

void WriteWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a line that cannot be written is lost
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Where lines go when the descriptor is a pipe or a socket: there a write longer than PIPE_BUF may
// be split and interleaved with another, and a slow reader blocks the writer. A request only queues
// its line (a short critical section, no system call unless the writer sleeps); one thread writes
// them in order, several at a time.
class LineWriter {
 public:
  ~LineWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Push(int fd, std::string line) {
    std::unique_lock lock(mutex_);
    // A reader that stopped reading altogether must not take all memory: past the bound callers wait.
    room_.wait(lock, [&] { return queued_bytes_ < kMaxQueuedBytes || stopping_; });
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    queued_bytes_ += line.size();
    lines_.emplace_back(fd, std::move(line));
    if (sleeping_) wake_.notify_one();
  }

  void Flush() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return (lines_.empty() && !writing_) || !thread_.joinable(); });
  }

 private:
  static constexpr std::size_t kMaxQueuedBytes = 64u << 20;

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      sleeping_ = true;
      wake_.wait(lock, [&] { return !lines_.empty() || stopping_; });
      sleeping_ = false;
      if (lines_.empty()) return;  // stopping, and everything written
      std::deque<std::pair<int, std::string>> batch;
      batch.swap(lines_);
      writing_ = true;
      lock.unlock();
      std::size_t bytes = 0;
      for (auto& [fd, line] : batch) {
        WriteWhole(fd, line);
        bytes += line.size();
      }
      lock.lock();
      writing_ = false;
      queued_bytes_ -= bytes;
      room_.notify_all();
      drained_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, room_, drained_;
  std::deque<std::pair<int, std::string>> lines_;
  std::size_t queued_bytes_ = 0;
  bool sleeping_ = false, writing_ = false, stopping_ = false;
  std::thread thread_;
};

LineWriter& Writer() {
  static LineWriter writer;
  return writer;
}

}  // namespace

void QueueLine(int fd, std::string line) { Writer().Push(fd, std::move(line)); }

void Flush() { Writer().Flush(); }

}  // namespace korvane::logger
