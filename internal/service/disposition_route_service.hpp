#pragma once

#include <memory>

#include "internal/appcontext/context.hpp"
#include "internal/contract/disposition_route.hpp"
#include "internal/repository/disposition_route_repository.hpp"
#include "internal/util/error.hpp"

namespace korvane::service {

using appcontext::Context;

// Department-to-department disposition routes. allowed_actions is stored and answered as given.
class DispositionRouteServiceImpl final {
 public:
  explicit DispositionRouteServiceImpl(std::shared_ptr<const repository::DispositionRouteRepositoryInterface> routes)
      : routes_(std::move(routes)) {}

  // The answer is the inserted row; its departments are not read (nil ids, empty names).
  Result<contract::DispositionRouteResponse> Create(
      const Context& ctx, const contract::CreateDispositionRouteRequest& request) const;
  Result<contract::DispositionRouteResponse> Get(const Context& ctx, const Uuid& id) const;
  // "record not found" for an unknown id; the answer is the route as read before the write, with the
  // changes applied.
  Result<contract::DispositionRouteResponse> Update(
      const Context& ctx, const Uuid& id, const contract::UpdateDispositionRouteRequest& request) const;
  Result<contract::ListDispositionRoutesResponse> ListByFromDept(const Context& ctx, const Uuid& from) const;
  // An unknown id is not an error.
  Status SetActive(const Context& ctx, const Uuid& id, bool active) const;

 private:
  std::shared_ptr<const repository::DispositionRouteRepositoryInterface> routes_;
};

}  // namespace korvane::service
