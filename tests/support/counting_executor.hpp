#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/db/query.hpp"

namespace korvane::testing {

// Runs every statement on the pool and counts them, so a test can hold a read to a fixed number of
// statements (one per relation loaded, none more for a bigger page).
class CountingExecutor final : public db::Executor {
 public:
  explicit CountingExecutor(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  Result<db::Rows> Run(const appcontext::Context& ctx, const std::string& sql, const db::Params& params) override {
    ++statements;
    return pool_->Run(ctx, sql, params);
  }
  std::atomic<int> statements{0};

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace korvane::testing
