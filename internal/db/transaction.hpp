#pragma once

#include "internal/db/postgres.hpp"

namespace korvane::db {

// One open transaction on a connection leased from the pool for its whole life.
class Transaction final : public Executor {
 public:
  static Result<std::shared_ptr<Transaction>> Begin(Pool& pool, const Context& ctx);
  ~Transaction() override;

  Result<Rows> Run(const Context& ctx, const std::string& sql, const Params& params) override;
  // Runs a `COPY … TO STDOUT` statement in the transaction (see Connection::CopyOut).
  Status CopyOut(const Context& ctx, const std::string& sql, const std::function<void(std::string_view)>& data);
  Status Commit(const Context& ctx);
  Status Rollback(const Context& ctx);

 private:
  explicit Transaction(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
  bool finished_ = false;
};

}  // namespace korvane::db
