#pragma once

#include <memory>

#include "internal/appcontext/context.hpp"
#include "internal/contract/disposition_route.hpp"
#include "internal/repository/disposition_route_repository.hpp"
#include "internal/util/error.hpp"

namespace korvane::service {

using appcontext::Context;

// Department-to-department disposition routes. allowed_actions is stored and answered as given.
class DispositionRouteService {
 public:
  virtual ~DispositionRouteService() = default;
  // The answer is the inserted row; its departments are not read (nil ids, empty names).
  virtual Result<contract::DispositionRouteResponse> Create(
      const Context& ctx, const contract::CreateDispositionRouteRequest& request) const = 0;
  virtual Result<contract::DispositionRouteResponse> Get(const Context& ctx, const Uuid& id) const = 0;
  // "record not found" for an unknown id; the answer is the route as read before the write, with the
  // changes applied.
  virtual Result<contract::DispositionRouteResponse> Update(
      const Context& ctx, const Uuid& id, const contract::UpdateDispositionRouteRequest& request) const = 0;
  virtual Result<contract::ListDispositionRoutesResponse> ListByFromDept(const Context& ctx, const Uuid& from) const = 0;
  // An unknown id is not an error.
  virtual Status SetActive(const Context& ctx, const Uuid& id, bool active) const = 0;
};

class DispositionRouteServiceImpl final : public DispositionRouteService {
 public:
  explicit DispositionRouteServiceImpl(std::shared_ptr<const repository::DispositionRouteRepositoryInterface> routes)
      : routes_(std::move(routes)) {}

  Result<contract::DispositionRouteResponse> Create(
      const Context& ctx, const contract::CreateDispositionRouteRequest& request) const override;
  Result<contract::DispositionRouteResponse> Get(const Context& ctx, const Uuid& id) const override;
  Result<contract::DispositionRouteResponse> Update(
      const Context& ctx, const Uuid& id, const contract::UpdateDispositionRouteRequest& request) const override;
  Result<contract::ListDispositionRoutesResponse> ListByFromDept(const Context& ctx, const Uuid& from) const override;
  Status SetActive(const Context& ctx, const Uuid& id, bool active) const override;

 private:
  std::shared_ptr<const repository::DispositionRouteRepositoryInterface> routes_;
};

}  // namespace korvane::service
