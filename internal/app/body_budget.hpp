#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvane::app {

// Bytes of request bodies held at once, in shares. Bodies of signed-in users share the budget less the
// anonymous share, and one user holds at most `per_user` of it; bodies without a user (sign-in, the
// editor's callback) have the anonymous share to themselves, so neither kind can crowd out the other.
// With no anonymous share every body draws on the whole budget alike.
class BodyBudget {
 public:
  BodyBudget() = default;
  void Configure(std::size_t total, std::size_t anonymous_share, std::size_t per_user);

  // A share for `owner` (a user id; empty for an anonymous body); false, nothing taken, when it would
  // pass the owner's share or the budget.
  bool Take(const std::string& owner, std::size_t bytes);
  void Give(const std::string& owner, std::size_t bytes);

  std::size_t held() const noexcept {
    return signed_in_.load(std::memory_order_relaxed) + anonymous_.load(std::memory_order_relaxed);
  }

 private:
  static bool TakeFrom(std::atomic<std::size_t>& pool, std::size_t cap, std::size_t bytes);

  std::size_t signed_in_cap_ = 0;
  std::size_t anonymous_cap_ = 0;
  std::size_t per_user_ = 0;
  bool shared_ = true;  // no anonymous share: one pool for all
  std::atomic<std::size_t> signed_in_{0};
  std::atomic<std::size_t> anonymous_{0};
  std::mutex users_mutex_;
  std::unordered_map<std::string, std::size_t> users_;  // held per user, while they hold any
};

}  // namespace korvane::app
