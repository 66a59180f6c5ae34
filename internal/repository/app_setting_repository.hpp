#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/jsonb.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/app_setting.hpp"
#include "internal/util/error.hpp"

namespace korvane::repository {

using appcontext::Context;

// How a setting's lock is held: shared by those that act on what the setting says, exclusive by the
// one that changes it.
enum class SettingLock { kShared, kExclusive };

class AppSettingRepositoryInterface {
 public:
  virtual ~AppSettingRepositoryInterface() = default;
  // The row of the key; "record not found" when there is none.
  virtual Result<entities::AppSetting> Get(const Context& ctx, std::string_view key) const = 0;
  // The rows of the keys that exist, in one statement, in no particular order.
  virtual Result<std::vector<entities::AppSetting>> GetMany(const Context& ctx,
                                                            const std::vector<std::string>& keys) const = 0;
  // Stores the object under the key, replacing the whole stored object.
  virtual Status Upsert(const Context& ctx, std::string_view key, const db::JSONB& value) const = 0;
  // Advances the counter kept as {"value": number} under the key and answers the new value as decimal
  // text: the stored number truncated toward zero plus one, or 1 when the row is missing or its "value"
  // is not a number. The row is created when absent and stays locked until the caller's transaction
  // ends, so concurrent callers are served one after the other and each sees the previous one's value.
  virtual Result<std::string> AdvanceCounter(const Context& ctx, std::string_view key) const = 0;
  // Takes the key's lock until the caller's transaction ends. The lock is not the row's (the row may not
  // exist yet) but one named by the key, so it also orders readers of a setting that is still absent
  // against its first writer. Take it in a statement of its own before reading the setting: a statement
  // reads what was committed when it began, so a read in the locking statement could still see the value
  // the lock's previous holder replaced.
  virtual Status Lock(const Context& ctx, std::string_view key, SettingLock mode) const = 0;
};

// The statement that advances a counter setting (its key the one placeholder) and returns the new value
// as text; other statements that draw from the counter embed it.
extern const std::string_view kAdvanceCounterSql;

// Joins the caller's transaction when the context carries one.
class AppSettingRepository final : public AppSettingRepositoryInterface {
 public:
  explicit AppSettingRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}

  Result<entities::AppSetting> Get(const Context& ctx, std::string_view key) const override;
  Result<std::vector<entities::AppSetting>> GetMany(const Context& ctx,
                                                    const std::vector<std::string>& keys) const override;
  Status Upsert(const Context& ctx, std::string_view key, const db::JSONB& value) const override;
  Result<std::string> AdvanceCounter(const Context& ctx, std::string_view key) const override;
  Status Lock(const Context& ctx, std::string_view key, SettingLock mode) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

}  // namespace korvane::repository
