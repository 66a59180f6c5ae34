#pragma once

#include <functional>
#include <memory>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/util/error.hpp"

namespace korvane::repository {

using appcontext::Context;

class TxManager {
 public:
  explicit TxManager(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  // Runs fn in a new transaction carried by the context it is given: committed when fn succeeds, rolled
  // back when it fails or throws (the exception goes on upwards). A call made inside fn opens a second,
  // independent transaction.
  Status WithTransaction(const Context& ctx, const std::function<Status(const Context&)>& fn) const;

 private:
  std::shared_ptr<db::Pool> pool_;
};

// The transaction the context carries, or the base handle.
db::Executor& DBFromContext(const Context& ctx, db::Executor& base);

}  // namespace korvane::repository
