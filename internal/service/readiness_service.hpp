#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/contract/readiness.hpp"
#include "internal/repository/schema_migration_repository.hpp"

namespace korvane::service {

using appcontext::Context;

class ReadinessService {
 public:
  virtual ~ReadinessService() = default;
  // Ready when the database answers and holds every migration the binary expects; never an error.
  virtual Result<contract::ReadinessResponse> CheckReadiness(const Context& ctx) = 0;
};

class ReadinessServiceImpl final : public ReadinessService {
 public:
  // A probe waits at most this long for the database: a load balancer's check must not hang on it.
  static constexpr auto kDatabaseBound = std::chrono::seconds(2);

  ReadinessServiceImpl(std::shared_ptr<repository::SchemaMigrationRepositoryInterface> migrations,
                       std::vector<std::string> expected)
      : migrations_(std::move(migrations)), expected_(std::move(expected)) {}

  Result<contract::ReadinessResponse> CheckReadiness(const Context& ctx) override;

 private:
  std::shared_ptr<repository::SchemaMigrationRepositoryInterface> migrations_;
  std::vector<std::string> expected_;
};

}  // namespace korvane::service
