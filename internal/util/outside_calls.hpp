#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/util/error.hpp"

namespace korvane::util {

// The number of request workers that may wait on slow outside services (the object store, the document
// editor's downloads) at once, so outside services that stall hold at most `slots` workers (each until its
// own deadline) and the others keep serving the API and the database.
//
// A call that finds every slot taken waits for one as long as the calls holding them keep finishing: a
// burst of uploads to a store that answers queues up and is served. When no slot has been given back for
// `stall` (the holders are stuck), or the caller's deadline comes first, the waiter is refused as
// unavailable, so a stalled service ties up a waiting worker for at most that long.
class OutsideCalls {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OutsideCalls(int slots, std::chrono::milliseconds stall = std::chrono::seconds(1))
      : slots_(slots < 1 ? 1 : slots), stall_(stall) {}

  // A slot held until destruction; an empty one (false) when none was free.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(OutsideCalls* owner) : owner_(owner) {}
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->Release();
    }
    explicit operator bool() const noexcept { return owner_ != nullptr; }

   private:
    OutsideCalls* owner_ = nullptr;
  };

  // A slot if one is free now; never waits.
  Slot TryEnter() {
    if (in_use_.fetch_add(1) >= slots_) {
      in_use_.fetch_sub(1);
      return Slot();
    }
    return Slot(this);
  }

  // A slot, waiting while the holders keep giving theirs back (see above); empty when refused.
  Slot Enter(std::optional<Clock::time_point> deadline = std::nullopt) {
    if (Slot slot = TryEnter()) return slot;
    std::unique_lock lock(mu_);
    waiters_.fetch_add(1);
    Clock::time_point progress = Clock::now();  // the wait starts as if a slot had just been given back
    bool entered = false;
    for (;;) {
      if (in_use_.fetch_add(1) < slots_) {
        entered = true;
        break;
      }
      in_use_.fetch_sub(1);
      if (last_release_ > progress) progress = last_release_;
      Clock::time_point until = progress + stall_;
      if (deadline && *deadline < until) until = *deadline;
      if (Clock::now() >= until) break;
      cv_.wait_until(lock, until);
    }
    waiters_.fetch_sub(1);
    return entered ? Slot(this) : Slot();
  }

  // Runs fn (which answers a Result or Status) on the calling thread once it holds a slot; otherwise
  // answers kOutside ("outside service busy") without running it.
  template <class F>
  std::invoke_result_t<F> Run(F&& fn, std::optional<Clock::time_point> deadline = std::nullopt) {
    Slot slot = Enter(deadline);
    if (!slot) return Fail(Busy());
    return fn();
  }

  static Error Busy() { return Error(ErrorKind::kOutside, "outside service busy"); }

  int slots() const noexcept { return slots_; }
  int in_use() const noexcept { return in_use_.load(); }

  // A quarter of the workers, at least one: the share a stalled outside service may take.
  static int ForWorkers(int workers) { return workers / 4 < 1 ? 1 : workers / 4; }

 private:
  void Release() {
    in_use_.fetch_sub(1);
    // A waiter registers under the lock before it looks for a slot, so either it sees this one free or
    // it is already waiting when the notification comes.
    if (waiters_.load() > 0) {
      {
        std::lock_guard lock(mu_);
        last_release_ = Clock::now();
      }
      cv_.notify_one();
    }
  }

  int slots_;
  std::chrono::milliseconds stall_;
  std::atomic<int> in_use_{0};
  std::atomic<int> waiters_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point last_release_{};
};

}  // namespace korvane::util
