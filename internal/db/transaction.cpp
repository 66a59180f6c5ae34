#include "internal/db/transaction.hpp"

namespace korvane::db {

Result<std::shared_ptr<Transaction>> Transaction::Begin(Pool& pool, const Context& ctx) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  if (auto begun = (*lease)->Exec("BEGIN", {}, ctx.Deadline()); !begun) return Fail(begun.error());
  return std::shared_ptr<Transaction>(new Transaction(std::move(*lease)));
}

Transaction::~Transaction() {
  // A transaction dropped without commit or rollback is rolled back so its connection is clean again.
  if (!finished_) (void)lease_->Exec("ROLLBACK", {}, Clock::now() + std::chrono::seconds(5));
}

Result<Rows> Transaction::Run(const Context& ctx, const std::string& sql, const Params& params) {
  if (finished_) return Fail("sql: transaction has already been committed or rolled back");
  return lease_->Exec(sql, params, ctx.Deadline());
}

Status Transaction::CopyOut(const Context& ctx, const std::string& sql,
                            const std::function<void(std::string_view)>& data) {
  if (finished_) return Fail("sql: transaction has already been committed or rolled back");
  return lease_->CopyOut(sql, data, ctx.Deadline());
}

Status Transaction::Commit(const Context& ctx) {
  if (finished_) return Fail("sql: transaction has already been committed or rolled back");
  finished_ = true;
  auto rows = lease_->Exec("COMMIT", {}, ctx.Deadline());
  if (!rows) return Fail(rows.error());
  // COMMIT of a transaction that failed earlier answers ROLLBACK: the work is gone, so say so.
  if (rows->CommandTag() == "ROLLBACK") return Fail("commit unexpectedly resulted in rollback");
  return Ok();
}

Status Transaction::Rollback(const Context& ctx) {
  if (finished_) return Ok();
  finished_ = true;
  auto rows = lease_->Exec("ROLLBACK", {}, ctx.Deadline());
  if (!rows) return Fail(rows.error());
  return Ok();
}

}  // namespace korvane::db
