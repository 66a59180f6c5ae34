/*
 * Runs the SQL for document editing sessions on the executor DBFromContext picks for the context.
 * The lookups by key and by document append their own WHERE to one shared SELECT that carries the
 * user as JSON, and FirstWithUser turns the first row into a session with its user. GetForUpdate
 * and Update deal with the session row alone. They belong in one transaction, lock first and write
 * second, because the lock ends with the transaction.
 */
#include "internal/repository/document_session_repository.hpp"

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

using entities::DocumentSession;

namespace {

// The session's columns and its user as one JSON object (NULL when no user has the id).
const std::string& SelectWithUser() {
  // Built once, on the first call. The text ends in a space so that callers can append WHERE
  // directly, and the s prefix keeps id from being ambiguous with users.id.
  static const std::string sql =
      fmt::format("SELECT {}, to_json(u) AS user_row FROM document_sessions s LEFT JOIN users u ON u.id = s.user_id ",
                  db::ColumnsOf<DocumentSession>("s"));
  return sql;
}

template <class... A>
Result<DocumentSession> FirstWithUser(db::Executor& ex, const Context& ctx, const std::string& sql, const A&... args) {
  auto rows = db::Query(ex, ctx, sql, args...);
  if (!rows) return Fail(rows.error());
  auto sessions = db::ScanAll<DocumentSession>(*rows);
  if (!sessions) return Fail(sessions.error());
  // A query without rows still succeeds, so the not-found error is made here.
  if (sessions->empty()) return Fail(NotFound());
  DocumentSession session = std::move(sessions->front());
  if (auto user = rows->Value(0, rows->Column("user_row"))) {
    // With exceptions off, malformed JSON gives a discarded value that is no object; the session
    // is then returned without its user instead of failing. Filling a local User first keeps a
    // half-read one out of the session.
    auto object = nlohmann::ordered_json::parse(*user, nullptr, false);
    entities::User loaded;
    if (object.is_object() && db::FromJsonObject(object, loaded)) session.user = std::move(loaded);
  }
  return session;
}

}  // namespace

Status DocumentSessionRepository::Create(const Context& ctx, DocumentSession& session) const {
  return db::Create(DBFromContext(ctx, *pool_), ctx, session);
}

Result<DocumentSession> DocumentSessionRepository::GetByKey(const Context& ctx, const std::string& key) const {
  static const std::string sql = SelectWithUser() + "WHERE s.document_key = ? ORDER BY s.id LIMIT 1";
  return FirstWithUser(DBFromContext(ctx, *pool_), ctx, sql, key);
}

Result<DocumentSession> DocumentSessionRepository::GetActiveByDocument(const Context& ctx,
                                                                       const Uuid& document_id) const {
  // The status filter applies before the order: with a session of status 2 from 10:00 and one of
  // status 1 from 09:00, the 09:00 one is returned. The id settles equal creation times.
  static const std::string sql =
      SelectWithUser() + "WHERE s.document_id = ? AND s.status NOT IN (2, 4) ORDER BY s.created_at DESC, s.id LIMIT 1";
  return FirstWithUser(DBFromContext(ctx, *pool_), ctx, sql, document_id);
}

// SelectWithUser cannot serve here: PostgreSQL rejects a plain FOR UPDATE over the nullable side
// of a LEFT JOIN.
Result<DocumentSession> DocumentSessionRepository::GetForUpdate(const Context& ctx, const Uuid& id) const {
  return db::FirstForUpdate<DocumentSession>(DBFromContext(ctx, *pool_), ctx, "id = ?", id);
}

// The affected row count is not looked at, so an id without a row also answers Ok. Nothing is
// stamped here: the caller sets updated_at beforehand.
Status DocumentSessionRepository::Update(const Context& ctx, const DocumentSession& s) const {
  static constexpr std::string_view sql =
      "UPDATE document_sessions SET status = ?, is_locked = ?, locked_by = ?, locked_at = ?, last_saved_at = ?, "
      "version = ?, updated_at = ? WHERE id = ?";
  auto updated = db::Exec(DBFromContext(ctx, *pool_), ctx, sql, s.status, s.is_locked, s.locked_by, s.locked_at,
                          s.last_saved_at, s.version, s.updated_at, s.id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

}  // namespace korvane::repository
