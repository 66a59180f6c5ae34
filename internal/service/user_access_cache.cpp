#include "internal/service/user_access_cache.hpp"

#include <mutex>

namespace korvane::service {

std::shared_ptr<UserAccessCache> UserAccessCache::Create(std::shared_ptr<db::Notifications> notifications,
                                                         std::size_t max_entries) {
  auto cache = std::make_shared<UserAccessCache>(notifications, max_entries);
  notifications->Subscribe(std::string(kUserAccessChannel), [weak = std::weak_ptr<UserAccessCache>(cache)](
                                                                std::string_view payload) {
    if (auto alive = weak.lock()) alive->Invalidate(payload);
  });
  return cache;
}

UserAccessCache::UserAccessCache(std::shared_ptr<db::Notifications> notifications, std::size_t max_entries)
    : notifications_(std::move(notifications)), max_entries_(max_entries) {}

bool UserAccessCache::Kept(const Uuid& id, std::uint64_t epoch) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.epoch == epoch;
}

std::size_t UserAccessCache::Size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

void UserAccessCache::Invalidate(std::string_view payload) {
  auto id = Uuid::Parse(payload);
  std::unique_lock lock(mutex_);
  if (!id) {
    changes_all_.fetch_add(1, std::memory_order_acq_rel);
    entries_.clear();
    return;
  }
  changes_[StripeOf(*id)].fetch_add(1, std::memory_order_acq_rel);
  entries_.erase(*id);
}

Result<UserAccessCache::Access> UserAccessCache::Get(const Uuid& id, const Load& load) {
  // Every notification that has reached this process is applied before anything is trusted.
  bool up = notifications_->Drain();
  std::uint64_t epoch = notifications_->Epoch();
  if (up && (epoch & 1) != 0 && Kept(id, epoch)) {
    // A change committed just before this request may still be on its way from the database: the
    // deliveries are brought up to the database's present (a round trip on the notification connection,
    // shared by the requests that ask at once) before the copy is trusted. A copy it drops, or a sync
    // that fails, leaves the read to the database.
    if (notifications_->Sync(kSyncTimeout) && notifications_->Epoch() == epoch) {
      std::shared_lock lock(mutex_);
      if (auto it = entries_.find(id); it != entries_.end() && it->second.epoch == epoch) return it->second.access;
    }
  }
  // The change counters are taken before the statement: a change committed after the statement's
  // snapshot is notified after it, so it moves a counter before the copy would be kept.
  std::size_t stripe = StripeOf(id);
  std::uint64_t changes = changes_[stripe].load(std::memory_order_acquire);
  std::uint64_t changes_all = changes_all_.load(std::memory_order_acquire);
  auto loaded = load();
  if (!loaded) return Fail(loaded.error());
  auto access = std::make_shared<const repository::UserAccess>(std::move(*loaded));
  if (!up || (epoch & 1) == 0) return access;
  std::unique_lock lock(mutex_);
  if (changes_[stripe].load(std::memory_order_acquire) != changes ||
      changes_all_.load(std::memory_order_acquire) != changes_all || notifications_->Epoch() != epoch)
    return access;
  if (entries_.size() >= max_entries_) entries_.clear();
  entries_.insert_or_assign(id, Entry{access, epoch});
  return access;
}

}  // namespace korvane::service
