#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/rbac_service.hpp"

namespace korvane::handler {

// The role and permission administration endpoints: the plain API of /rbac answers in the envelope,
// the module-oriented API of /roles with the bare records. Reads are open to every signed-in caller;
// writes need an administrator.
class RBACHandler final {
 public:
  explicit RBACHandler(std::shared_ptr<const service::RBACService> service) : service_(std::move(service)) {}

  void Register(const router::ApiGroups& groups) const;

 private:
  std::shared_ptr<const service::RBACService> service_;
};

}  // namespace korvane::handler
