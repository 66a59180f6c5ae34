/*
 * Reads the file names recorded in schema_migrations; the query sets no order, so callers cannot
 * rely on one.
 */
#include "internal/repository/schema_migration_repository.hpp"

namespace korvane::repository {

namespace {
const std::string kAppliedFilenames = "SELECT filename FROM schema_migrations";
}  // namespace

Result<std::vector<std::string>> SchemaMigrationRepository::AppliedFilenames(const Context& ctx) {
  auto rows = db_->Run(ctx, kAppliedFilenames, {});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(rows->size()));
  // Each name is copied into its own string, so the list outlives rows.
  for (int i = 0; i < rows->size(); ++i) names.emplace_back(rows->Text(i, 0));
  return names;
}

}  // namespace korvane::repository
