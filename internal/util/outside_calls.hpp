#pragma once

#include <atomic>
#include <type_traits>
#include <utility>

#include "internal/util/error.hpp"

namespace korvane::util {

// The number of request workers that may wait on slow outside services (the object store, the document
// editor's downloads) at once. A call beyond the limit is refused at once as unavailable instead of
// waiting, so outside services that stall hold at most `slots` workers (each until its own deadline)
// and the others keep serving the API and the database.
class OutsideCalls {
 public:
  explicit OutsideCalls(int slots) : slots_(slots < 1 ? 1 : slots) {}

  // A slot held until destruction; an empty one (false) when none was free.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::atomic<int>* in_use) : in_use_(in_use) {}
    Slot(Slot&& other) noexcept : in_use_(std::exchange(other.in_use_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (in_use_) in_use_->fetch_sub(1, std::memory_order_acq_rel);
    }
    explicit operator bool() const noexcept { return in_use_ != nullptr; }

   private:
    std::atomic<int>* in_use_ = nullptr;
  };

  Slot TryEnter() {
    if (in_use_.fetch_add(1, std::memory_order_acq_rel) >= slots_) {
      in_use_.fetch_sub(1, std::memory_order_acq_rel);
      return Slot();
    }
    return Slot(&in_use_);
  }

  // Runs fn (which answers a Result or Status) on the calling thread when a slot is free; otherwise
  // answers kUnavailable ("outside service busy") without running it.
  template <class F>
  std::invoke_result_t<F> Run(F&& fn) {
    Slot slot = TryEnter();
    if (!slot) return Fail(Busy());
    return fn();
  }

  static Error Busy() { return Error(ErrorKind::kUnavailable, "outside service busy"); }

  int slots() const noexcept { return slots_; }
  int in_use() const noexcept { return in_use_.load(std::memory_order_acquire); }

  // A quarter of the workers, at least one: the share a stalled outside service may take.
  static int ForWorkers(int workers) { return workers / 4 < 1 ? 1 : workers / 4; }

 private:
  int slots_;
  std::atomic<int> in_use_{0};
};

}  // namespace korvane::util
