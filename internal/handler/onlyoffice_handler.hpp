#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/onlyoffice_service.hpp"

namespace korvane::handler {

// The document editor's endpoints under /api/v1/onlyoffice: configuration, settings, session, lock and
// unlock for signed-in callers, and the editor's own callback (authenticated by its signed token).
class OnlyOfficeHandler final {
 public:
  explicit OnlyOfficeHandler(std::shared_ptr<service::OnlyOfficeService> service) : service_(std::move(service)) {}

  void Register(const router::ApiGroups& groups) const;

 private:
  std::shared_ptr<service::OnlyOfficeService> service_;
};

}  // namespace korvane::handler
