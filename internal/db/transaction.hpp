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
  // The statement goes out at once without its answer being awaited: the answers of such statements
  // are read with the next Run, Flush or Commit, in the same round trip as that one's.
  Status Send(const Context& ctx, const std::string& sql, const Params& params) override;
  Status Flush(const Context& ctx) override;
  // Carries what Send left on its way; when one of those failed, the commit answers its error and the
  // transaction is rolled back.
  Status Commit(const Context& ctx);
  Status Rollback(const Context& ctx);

 private:
  explicit Transaction(Lease lease) : lease_(std::move(lease)) {}
  // Rolls back whatever the transaction left, its unread answers included, so the connection is clean.
  Status Abandon(std::optional<Clock::time_point> deadline);
  Lease lease_;
  bool finished_ = false;
};

}  // namespace korvane::db
