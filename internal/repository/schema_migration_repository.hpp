#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/db/postgres.hpp"

namespace korvane::repository {

using appcontext::Context;

// The bookkeeping table of the migration runner: the file names applied to this database.
class SchemaMigrationRepositoryInterface {
 public:
  virtual ~SchemaMigrationRepositoryInterface() = default;
  virtual Result<std::vector<std::string>> AppliedFilenames(const Context& ctx) = 0;
};

class SchemaMigrationRepository final : public SchemaMigrationRepositoryInterface {
 public:
  explicit SchemaMigrationRepository(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}
  Result<std::vector<std::string>> AppliedFilenames(const Context& ctx) override;

 private:
  std::shared_ptr<db::Pool> db_;
};

}  // namespace korvane::repository
