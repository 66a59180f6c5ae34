/*
 * Turns disposition route requests into repository calls and routes into contract responses,
 * passing repository errors on as they came. Create and Update answer from the entity they hold in
 * memory and do not read the row again. What they set on that entity therefore has to match what
 * they ask the repository to write.
 */
#include "internal/service/disposition_route_service.hpp"

#include "internal/transformer/common_transformer.hpp"

namespace korvane::service {

Result<contract::DispositionRouteResponse> DispositionRouteServiceImpl::Create(
    const Context& ctx, const contract::CreateDispositionRouteRequest& request) const {
  entities::DispositionRoute route;
  route.from_department_id = request.from_department_id;
  route.to_department_id = request.to_department_id;
  route.is_active = request.is_active.value_or(true);  // the column default
  route.allowed_actions = request.allowed_actions;      // absent is stored as the JSON value null
  if (auto created = routes_->Create(ctx, route); !created) return Fail(created.error());
  return transformer::DispositionRouteToContract(route);
}

Result<contract::DispositionRouteResponse> DispositionRouteServiceImpl::Get(const Context& ctx, const Uuid& id) const {
  auto route = routes_->Get(ctx, id);
  if (!route) return Fail(route.error());
  return transformer::DispositionRouteToContract(*route);
}

Result<contract::DispositionRouteResponse> DispositionRouteServiceImpl::Update(
    const Context& ctx, const Uuid& id, const contract::UpdateDispositionRouteRequest& request) const {
  // Read first for two reasons: an unknown id ends here before anything is written, and the answer
  // needs the fields that the request does not carry.
  auto route = routes_->Get(ctx, id);
  if (!route) return Fail(route.error());
  // Carries the request's values as given; the two lines below apply the same values to the copy
  // that is answered, so a new changeable field belongs in both places.
  repository::DispositionRouteChanges changes{route->id, request.is_active, request.allowed_actions};
  if (request.is_active) route->is_active = *request.is_active;
  if (!request.allowed_actions.absent()) route->allowed_actions = request.allowed_actions;  // replaced whole
  auto written = routes_->Update(ctx, changes);
  if (!written) return Fail(written.error());
  // The write returns the new timestamp; without this line the answer would show the one read
  // before the update.
  route->updated_at = *written;
  return transformer::DispositionRouteToContract(*route);
}

Result<contract::ListDispositionRoutesResponse> DispositionRouteServiceImpl::ListByFromDept(const Context& ctx,
                                                                                           const Uuid& from) const {
  auto routes = routes_->ListByFromDept(ctx, from);
  if (!routes) return Fail(routes.error());
  return contract::ListDispositionRoutesResponse{transformer::DispositionRoutesToContract(*routes)};
}

Status DispositionRouteServiceImpl::SetActive(const Context& ctx, const Uuid& id, bool active) const {
  return routes_->SetActive(ctx, id, active);
}

}  // namespace korvane::service
