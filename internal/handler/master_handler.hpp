#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/master_service.hpp"

namespace korvane::handler {

// The endpoints of /api/v1/master: labels, priorities, institutions, disposition actions and the
// department listing. Results answer in the envelope, deletions with {"message": "deleted"}, failures
// with the plain error record.
class MasterHandler final : public router::MasterHandlerInterface {
 public:
  explicit MasterHandler(std::shared_ptr<const service::MasterService> service) : service_(std::move(service)) {}

  void ListLabels(router::HttpContext& c) const override;
  void CreateLabel(router::HttpContext& c) const override;
  void UpdateLabel(router::HttpContext& c) const override;
  void DeleteLabel(router::HttpContext& c) const override;
  void ListPriorities(router::HttpContext& c) const override;
  void CreatePriority(router::HttpContext& c) const override;
  void UpdatePriority(router::HttpContext& c) const override;
  void DeletePriority(router::HttpContext& c) const override;
  void ListInstitutions(router::HttpContext& c) const override;
  void CreateInstitution(router::HttpContext& c) const override;
  void UpdateInstitution(router::HttpContext& c) const override;
  void DeleteInstitution(router::HttpContext& c) const override;
  void ListDispositionActions(router::HttpContext& c) const override;
  void CreateDispositionAction(router::HttpContext& c) const override;
  void UpdateDispositionAction(router::HttpContext& c) const override;
  void DeleteDispositionAction(router::HttpContext& c) const override;
  void ListDepartments(router::HttpContext& c) const override;

 private:
  std::shared_ptr<const service::MasterService> service_;
};

}  // namespace korvane::handler
