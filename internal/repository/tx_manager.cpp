#include "internal/repository/tx_manager.hpp"

#include <random>
#include <thread>

#include "internal/db/transaction.hpp"

namespace korvane::repository {

namespace {

// A short pause before another attempt, growing and spread so that the two sides of a conflict do not
// meet again at once.
std::chrono::milliseconds Backoff(int attempt) {
  thread_local std::minstd_rand random{std::random_device{}()};
  int base = 5 << attempt;  // 10 ms, 20 ms, …
  return std::chrono::milliseconds(base + static_cast<int>(random() % static_cast<unsigned>(base)));
}

}  // namespace

Status TxManager::RunOnce(const Context& ctx, const std::function<Status(const Context&)>& fn) const {
  auto tx = db::Transaction::Begin(*pool_, ctx);
  if (!tx) return Fail(tx.error());
  Context inner = ctx.WithTx(*tx);
  Status result;
  try {
    result = fn(inner);
  } catch (...) {
    (void)(*tx)->Rollback(ctx);
    throw;
  }
  if (!result) {
    (void)(*tx)->Rollback(ctx);
    return result;
  }
  return (*tx)->Commit(ctx);
}

Status TxManager::WithTransaction(const Context& ctx, const std::function<Status(const Context&)>& fn) const {
  for (int attempt = 1;; ++attempt) {
    Status result = RunOnce(ctx, fn);
    if (result || !result.error().Retryable() || attempt >= kAttempts) return result;
    auto pause = Backoff(attempt);
    if (auto deadline = ctx.Deadline(); deadline && appcontext::Clock::now() + pause >= *deadline) return result;
    std::this_thread::sleep_for(pause);
  }
}

Status TxManager::InTransaction(const Context& ctx, const std::function<Status(const Context&)>& fn) const {
  if (ctx.Tx() != nullptr) return fn(ctx);
  return WithTransaction(ctx, fn);
}

Status TxManager::Optional(const Context& ctx, const std::function<Status(const Context&)>& fn) const {
  db::Executor* tx = ctx.Tx();
  if (tx == nullptr) return fn(ctx);
  if (auto set = tx->Run(ctx, "SAVEPOINT optional_write", {}); !set) return Fail(set.error());
  Status result = fn(ctx);
  // What fn sent ahead is answered before the savepoint is kept or undone, so its failure counts as fn's.
  if (result) result = tx->Flush(ctx);
  auto end = tx->Run(ctx, result ? "RELEASE SAVEPOINT optional_write" : "ROLLBACK TO SAVEPOINT optional_write", {});
  if (!end) return Fail(end.error());
  return result;
}

db::Executor& DBFromContext(const Context& ctx, db::Executor& base) {
  db::Executor* tx = ctx.Tx();
  return tx ? *tx : base;
}

}  // namespace korvane::repository
