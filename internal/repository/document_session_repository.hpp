#pragma once

#include <memory>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/document.hpp"

namespace korvane::repository {

using appcontext::Context;

// Editing sessions of documents; every statement runs on the context's transaction when it carries one.
class DocumentSessionRepositoryInterface {
 public:
  virtual ~DocumentSessionRepositoryInterface() = default;
  // Inserts the row; a taken key is a duplicate error.
  virtual Status Create(const Context& ctx, entities::DocumentSession& session) const = 0;
  // With the opening user loaded; "record not found" when no session has the key.
  virtual Result<entities::DocumentSession> GetByKey(const Context& ctx, const std::string& key) const = 0;
  // The newest session of the document that is not over, with its user. A session is over after the
  // editors closed it: without changes (4) or with the final save stored (2); a save reopens nothing, so
  // the next opening gets a fresh key and the editor never serves its cached copy of the old one.
  virtual Result<entities::DocumentSession> GetActiveByDocument(const Context& ctx, const Uuid& document_id) const = 0;
  // The session row by id, locked until the context's transaction ends (without its user: only the
  // session row is locked). "record not found" when there is none.
  virtual Result<entities::DocumentSession> GetForUpdate(const Context& ctx, const Uuid& id) const = 0;
  // Writes status, lock, last save, version and updated_at exactly as the record holds them.
  virtual Status Update(const Context& ctx, const entities::DocumentSession& session) const = 0;
};

class DocumentSessionRepository final : public DocumentSessionRepositoryInterface {
 public:
  explicit DocumentSessionRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  Status Create(const Context& ctx, entities::DocumentSession& session) const override;
  Result<entities::DocumentSession> GetByKey(const Context& ctx, const std::string& key) const override;
  Result<entities::DocumentSession> GetActiveByDocument(const Context& ctx, const Uuid& document_id) const override;
  Result<entities::DocumentSession> GetForUpdate(const Context& ctx, const Uuid& id) const override;
  Status Update(const Context& ctx, const entities::DocumentSession& session) const override;

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace korvane::repository
