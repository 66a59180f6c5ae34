#include "internal/repository/tx_manager.hpp"

#include "internal/db/transaction.hpp"

namespace korvane::repository {

Status TxManager::WithTransaction(const Context& ctx, const std::function<Status(const Context&)>& fn) const {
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

db::Executor& DBFromContext(const Context& ctx, db::Executor& base) {
  db::Executor* tx = ctx.Tx();
  return tx ? *tx : base;
}

}  // namespace korvane::repository
