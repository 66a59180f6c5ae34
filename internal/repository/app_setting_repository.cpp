#include "internal/repository/app_setting_repository.hpp"

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

namespace {

constexpr std::string_view kUpsertSql =
    "INSERT INTO app_settings(key, value) VALUES(?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = EXCLUDED.value, updated_at = CURRENT_TIMESTAMP";

// Transaction-scoped advisory locks named by the setting's key. The hash's seed keeps them apart from the
// other advisory locks the server takes (by document, seed 7; the audit anchor's fixed key).
constexpr std::string_view kLockSharedSql = "SELECT pg_advisory_xact_lock_shared(hashtextextended(?::text, 19))";
constexpr std::string_view kLockExclusiveSql = "SELECT pg_advisory_xact_lock(hashtextextended(?::text, 19))";

}  // namespace

// Creating the row when absent, locking it, reading it and writing the next value happen in one
// statement: the conflicting row is locked before its value is read, so two transactions can never
// both read the same last number.
const std::string_view kAdvanceCounterSql =
    "INSERT INTO app_settings AS s (key, value) VALUES(?, '{\"value\": 1}'::jsonb) "
    "ON CONFLICT(key) DO UPDATE SET value = jsonb_build_object('value', "
    "CASE WHEN jsonb_typeof(s.value -> 'value') = 'number' THEN trunc((s.value ->> 'value')::numeric) + 1 "
    "ELSE 1 END), updated_at = CURRENT_TIMESTAMP "
    "RETURNING s.value ->> 'value'";

Result<entities::AppSetting> AppSettingRepository::Get(const Context& ctx, std::string_view key) const {
  return db::First<entities::AppSetting>(DBFromContext(ctx, *db_), ctx, "key = ?", key);
}

Result<std::vector<entities::AppSetting>> AppSettingRepository::GetMany(const Context& ctx,
                                                                      const std::vector<std::string>& keys) const {
  return db::FindIn<entities::AppSetting>(DBFromContext(ctx, *db_), ctx, "key", keys);
}

Status AppSettingRepository::Upsert(const Context& ctx, std::string_view key, const db::JSONB& value) const {
  auto written = db::Exec(DBFromContext(ctx, *db_), ctx, kUpsertSql, key, value);
  if (!written) return Fail(written.error());
  return Ok();
}

Result<std::string> AppSettingRepository::AdvanceCounter(const Context& ctx, std::string_view key) const {
  auto rows = db::Query(DBFromContext(ctx, *db_), ctx, kAdvanceCounterSql, key);
  if (!rows) return Fail(rows.error());
  if (rows->size() != 1 || rows->IsNull(0, 0)) return Fail("app_settings: the counter was not returned");
  return std::string(rows->Text(0, 0));
}

Status AppSettingRepository::Lock(const Context& ctx, std::string_view key, SettingLock mode) const {
  // Nothing to read: in a transaction the lock request travels with the statement after it.
  return db::Send(DBFromContext(ctx, *db_), ctx, mode == SettingLock::kShared ? kLockSharedSql : kLockExclusiveSql,
                  key);
}

}  // namespace korvane::repository
