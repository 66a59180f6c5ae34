#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/jsonb.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/disposition_route.hpp"
#include "internal/util/error.hpp"

namespace korvane::repository {

using appcontext::Context;

// What an update of a route writes: the flag when set, the object when given (it replaces the stored
// one whole; an empty object is written too), and always updated_at.
struct DispositionRouteChanges {
  Uuid id;
  std::optional<bool> is_active;
  db::JSONB allowed_actions;  // absent: not written
};

class DispositionRouteRepositoryInterface {
 public:
  virtual ~DispositionRouteRepositoryInterface() = default;
  // Inserts the row (the database supplies the id) and reads every column back; departments are not loaded.
  virtual Status Create(const Context& ctx, entities::DispositionRoute& route) const = 0;
  // The route with both departments loaded; "record not found" when no row has the id.
  virtual Result<entities::DispositionRoute> Get(const Context& ctx, const Uuid& id) const = 0;
  // Answers the updated_at it wrote. A missing row is not an error here.
  virtual Result<Time> Update(const Context& ctx, const DispositionRouteChanges& changes) const = 0;
  // Every route leaving the department, active or not, both departments loaded, by the target's id.
  virtual Result<std::vector<entities::DispositionRoute>> ListByFromDept(const Context& ctx,
                                                                         const Uuid& from) const = 0;
  // Writes is_active and updated_at only; a missing row is not an error.
  virtual Status SetActive(const Context& ctx, const Uuid& id, bool active) const = 0;
};

// Joins the caller's transaction when the context carries one. Departments are loaded in the same
// statement as their routes.
class DispositionRouteRepository final : public DispositionRouteRepositoryInterface {
 public:
  explicit DispositionRouteRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  Status Create(const Context& ctx, entities::DispositionRoute& route) const override;
  Result<entities::DispositionRoute> Get(const Context& ctx, const Uuid& id) const override;
  Result<Time> Update(const Context& ctx, const DispositionRouteChanges& changes) const override;
  Result<std::vector<entities::DispositionRoute>> ListByFromDept(const Context& ctx, const Uuid& from) const override;
  Status SetActive(const Context& ctx, const Uuid& id, bool active) const override;

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace korvane::repository
