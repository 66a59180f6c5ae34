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
  // independent transaction. A transaction that fails on a serialisation failure or a deadlock
  // (SQLSTATE 40001, 40P01) is rolled back and run again whole, fn included, up to kAttempts times in
  // all and never past the context's deadline; fn must therefore do nothing outside the database that
  // it cannot do twice.
  Status WithTransaction(const Context& ctx, const std::function<Status(const Context&)>& fn) const;

  // Runs fn on the transaction the context already carries, or in a new one (WithTransaction) when it
  // carries none: for a repository operation that must be atomic on its own and inside a caller's work.
  Status InTransaction(const Context& ctx, const std::function<Status(const Context&)>& fn) const;

  // Runs fn inside the context's transaction behind a savepoint: when fn fails, what it wrote is undone
  // and the transaction goes on as before it (its error is returned). Without a transaction, fn runs
  // as it is. For a write whose failure the caller may ignore.
  Status Optional(const Context& ctx, const std::function<Status(const Context&)>& fn) const;

  static constexpr int kAttempts = 3;

 private:
  Status RunOnce(const Context& ctx, const std::function<Status(const Context&)>& fn) const;

  std::shared_ptr<db::Pool> pool_;
};

// The transaction the context carries, or the base handle. (The pool itself also runs a statement on
// the context's transaction, so a repository holding the pool joins it either way.)
db::Executor& DBFromContext(const Context& ctx, db::Executor& base);

}  // namespace korvane::repository
