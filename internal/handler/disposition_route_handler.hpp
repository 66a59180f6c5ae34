#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/disposition_route_service.hpp"

namespace korvane::handler {

// The endpoints of /api/v1/disposition-routes. Reads are open to every signed-in caller; writes (the
// activation switch included) need an administrator. Routes answer in the envelope, the activation
// switch with {"message": "updated"}, failures with the plain error record.
class DispositionRouteHandler final {
 public:
  explicit DispositionRouteHandler(std::shared_ptr<const service::DispositionRouteServiceImpl> service)
      : service_(std::move(service)) {}

  void Register(const router::ApiGroups& groups) const;

 private:
  std::shared_ptr<const service::DispositionRouteServiceImpl> service_;
};

}  // namespace korvane::handler
