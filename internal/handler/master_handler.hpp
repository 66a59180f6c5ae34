#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/master_service.hpp"

namespace korvane::handler {

// The endpoints of /api/v1/master: labels, priorities, institutions, disposition actions and the
// department listing. Reads are open to every signed-in caller, writes need an administrator. Results
// answer in the envelope, deletions with {"message": "deleted"}, failures with the plain error record.
class MasterHandler final {
 public:
  explicit MasterHandler(std::shared_ptr<const service::MasterServiceImpl> service)
      : service_(std::move(service)) {}

  void Register(const router::ApiGroups& groups) const;

 private:
  std::shared_ptr<const service::MasterServiceImpl> service_;
};

}  // namespace korvane::handler
