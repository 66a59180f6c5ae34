/*
 * Counts body bytes in two atomic pools and a mutex-guarded per-user map. Each successful Take
 * needs a Give of the same owner and size. Configure writes plain fields, so it must finish before
 * concurrent use.
 */
#include "internal/app/body_budget.hpp"

#include <algorithm>

namespace korvane::app {

void BodyBudget::Configure(std::size_t total, std::size_t anonymous_share, std::size_t per_user) {
  shared_ = anonymous_share == 0;
  anonymous_cap_ = std::min(anonymous_share, total);
  // A total of 100 with an anonymous share of 20 leaves 80 for signed-in users.
  signed_in_cap_ = shared_ ? total : total - anonymous_cap_;
  per_user_ = per_user == 0 ? total : per_user;
}

bool BodyBudget::TakeFrom(std::atomic<std::size_t>& pool, std::size_t cap, std::size_t bytes) {
  std::size_t held = pool.load(std::memory_order_relaxed);
  do {
    // Testing bytes against cap first keeps the subtraction from wrapping below zero.
    if (bytes > cap || held > cap - bytes) return false;
  } while (!pool.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

bool BodyBudget::Take(const std::string& owner, std::size_t bytes) {
  if (owner.empty()) return shared_ ? TakeFrom(signed_in_, signed_in_cap_, bytes) : TakeFrom(anonymous_, anonymous_cap_, bytes);
  std::lock_guard lock(users_mutex_);
  auto [it, fresh] = users_.try_emplace(owner, 0);
  // The pool is charged last, so a refusal on the user's limit has nothing to undo.
  if (bytes > per_user_ || it->second > per_user_ - bytes || !TakeFrom(signed_in_, signed_in_cap_, bytes)) {
    if (it->second == 0) users_.erase(it);
    return false;
  }
  it->second += bytes;
  return true;
}

void BodyBudget::Give(const std::string& owner, std::size_t bytes) {
  if (bytes == 0) return;
  if (owner.empty()) {
    (shared_ ? signed_in_ : anonymous_).fetch_sub(bytes, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(users_mutex_);
  signed_in_.fetch_sub(bytes, std::memory_order_relaxed);
  if (auto it = users_.find(owner); it != users_.end() && (it->second -= bytes) == 0) users_.erase(it);
}

}  // namespace korvane::app
