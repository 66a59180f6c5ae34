#include "internal/db/transaction.hpp"

namespace korvane::db {

namespace {

constexpr std::string_view kFinished = "sql: transaction has already been committed or rolled back";

}  // namespace

Result<std::shared_ptr<Transaction>> Transaction::Begin(Pool& pool, const Context& ctx) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  if (auto begun = (*lease)->Exec("BEGIN", {}, ctx.Deadline()); !begun) return Fail(begun.error());
  return std::shared_ptr<Transaction>(new Transaction(std::move(*lease)));
}

Transaction::~Transaction() {
  // A transaction dropped without commit or rollback is rolled back so its connection is clean again.
  if (!finished_) (void)Abandon(Clock::now() + std::chrono::seconds(5));
}

Result<Rows> Transaction::Run(const Context& ctx, const std::string& sql, const Params& params) {
  if (finished_) return Fail(std::string(kFinished));
  return lease_->Exec(sql, params, ctx.Deadline());
}

Status Transaction::CopyOut(const Context& ctx, const std::string& sql,
                            const std::function<void(std::string_view)>& data) {
  if (finished_) return Fail(std::string(kFinished));
  // A copy is no statement of a pipeline: what was sent before it is answered first.
  if (auto sent = lease_->Drain(ctx.Deadline()); !sent) return sent;
  return lease_->CopyOut(sql, data, ctx.Deadline());
}

Status Transaction::Send(const Context& ctx, const std::string& sql, const Params& params) {
  if (finished_) return Fail(std::string(kFinished));
  return lease_->Send(sql, params, ctx.Deadline());
}

Status Transaction::Flush(const Context& ctx) {
  if (finished_) return Ok();
  return lease_->Drain(ctx.Deadline());
}

Status Transaction::Commit(const Context& ctx) {
  if (finished_) return Fail(std::string(kFinished));
  finished_ = true;
  auto rows = lease_->Exec("COMMIT", {}, ctx.Deadline());
  if (!rows) {
    // A statement sent ahead of the COMMIT failed, so the server skipped the COMMIT: the transaction
    // is still open, in the failed state, and is ended here.
    if (lease_->InTransaction()) (void)Abandon(Clock::now() + std::chrono::seconds(5));
    return Fail(rows.error());
  }
  // COMMIT of a transaction that failed earlier answers ROLLBACK: the work is gone, so say so.
  if (rows->CommandTag() == "ROLLBACK") return Fail("commit unexpectedly resulted in rollback");
  return Ok();
}

Status Transaction::Rollback(const Context& ctx) {
  if (finished_) return Ok();
  finished_ = true;
  return Abandon(ctx.Deadline());
}

Status Transaction::Abandon(std::optional<Clock::time_point> deadline) {
  finished_ = true;
  // The answers still owed are read first (their failures no longer matter): a ROLLBACK in the same
  // pipeline as a failed statement would be skipped by the server.
  (void)lease_->Drain(deadline);
  auto rows = lease_->Exec("ROLLBACK", {}, deadline);
  if (!rows) return Fail(rows.error());
  return Ok();
}

}  // namespace korvane::db
