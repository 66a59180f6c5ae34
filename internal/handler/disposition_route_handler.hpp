#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/disposition_route_service.hpp"

namespace korvane::handler {

// The endpoints of /api/v1/disposition-routes. Routes answer in the envelope, the activation switch
// with {"message": "updated"}, failures with the plain error record.
class DispositionRouteHandler final : public router::DispositionRouteHandlerInterface {
 public:
  explicit DispositionRouteHandler(std::shared_ptr<const service::DispositionRouteService> service)
      : service_(std::move(service)) {}

  void Create(router::HttpContext& c) const override;
  void Get(router::HttpContext& c) const override;
  void Update(router::HttpContext& c) const override;
  // The routes leaving the caller's department (from the request context).
  void ListByFromDept(router::HttpContext& c) const override;
  // Query "active": exactly "false" deactivates; any other value, or none, activates.
  void SetActive(router::HttpContext& c) const override;

 private:
  std::shared_ptr<const service::DispositionRouteService> service_;
};

}  // namespace korvane::handler
