/*
 * Declares the service that creates, changes, deletes and lists reference records, and the paging
 * rule for department listings. The service keeps no state beyond five shared repository pointers
 * set once in the constructor, and its methods are const. Results come back as a contract response
 * or an error in one Result, while the deletes have only a Status to give. NormalisePage stands
 * outside the class, so the paging rule can be used without a service or its repositories.
 */
#pragma once

#include <memory>

#include "internal/appcontext/context.hpp"
#include "internal/contract/master.hpp"
#include "internal/repository/master_repository.hpp"
#include "internal/util/error.hpp"

namespace korvane::service {

using appcontext::Context;

// The reference catalogues as the master handler uses them. Errors of the repositories pass unchanged.
class MasterServiceImpl final {
 public:
  // Each pointer is taken by value and moved into its member, so the service shares ownership and
  // a repository lives at least as long as the service does. The pointers are stored as given,
  // with no check for null.
  MasterServiceImpl(std::shared_ptr<const repository::LabelRepositoryInterface> labels,
                    std::shared_ptr<const repository::PriorityRepositoryInterface> priorities,
                    std::shared_ptr<const repository::InstitutionRepositoryInterface> institutions,
                    std::shared_ptr<const repository::DispositionActionRepositoryInterface> actions,
                    std::shared_ptr<const repository::DepartmentRepositoryInterface> departments)
      : labels_(std::move(labels)),
        priorities_(std::move(priorities)),
        institutions_(std::move(institutions)),
        actions_(std::move(actions)),
        departments_(std::move(departments)) {}

  Result<contract::LabelResponse> CreateLabel(const Context& ctx,
                                              const contract::CreateLabelRequest& request) const;
  Result<contract::LabelResponse> UpdateLabel(const Context& ctx, const Uuid& id,
                                              const contract::UpdateLabelRequest& request) const;
  Status DeleteLabel(const Context& ctx, const Uuid& id) const;
  Result<contract::ListLabelsResponse> ListLabels(const Context& ctx) const;

  Result<contract::PriorityResponse> CreatePriority(const Context& ctx,
                                                    const contract::CreatePriorityRequest& request) const;
  Result<contract::PriorityResponse> UpdatePriority(const Context& ctx, const Uuid& id,
                                                    const contract::UpdatePriorityRequest& request) const;
  Status DeletePriority(const Context& ctx, const Uuid& id) const;
  Result<contract::ListPrioritiesResponse> ListPriorities(const Context& ctx) const;

  Result<contract::InstitutionResponse> CreateInstitution(
      const Context& ctx, const contract::CreateInstitutionRequest& request) const;
  Result<contract::InstitutionResponse> UpdateInstitution(
      const Context& ctx, const Uuid& id, const contract::UpdateInstitutionRequest& request) const;
  Status DeleteInstitution(const Context& ctx, const Uuid& id) const;
  // Institutions and departments are listed by a request; labels, priorities and disposition
  // actions are listed with the context alone.
  Result<contract::ListInstitutionsResponse> ListInstitutions(
      const Context& ctx, const contract::ListInstitutionsRequest& request) const;

  Result<contract::DispositionActionResponse> CreateDispositionAction(
      const Context& ctx, const contract::CreateDispositionActionRequest& request) const;
  Result<contract::DispositionActionResponse> UpdateDispositionAction(
      const Context& ctx, const Uuid& id, const contract::UpdateDispositionActionRequest& request) const;
  Status DeleteDispositionAction(const Context& ctx, const Uuid& id) const;
  Result<contract::ListDispositionActionsResponse> ListDispositionActions(const Context& ctx) const;

  // Departments can only be listed through this class: it has no call to create, change or delete
  // one.
  Result<contract::ListDepartmentsResponse> ListDepartments(
      const Context& ctx, const contract::ListDepartmentsRequest& request) const;

 private:
  std::shared_ptr<const repository::LabelRepositoryInterface> labels_;
  std::shared_ptr<const repository::PriorityRepositoryInterface> priorities_;
  std::shared_ptr<const repository::InstitutionRepositoryInterface> institutions_;
  std::shared_ptr<const repository::DispositionActionRepositoryInterface> actions_;
  std::shared_ptr<const repository::DepartmentRepositoryInterface> departments_;
};

// The page and size a department listing uses: a size of 0 or less is 10, above 100 is 100; a page of
// 0 or less is 1.
struct PageWindow {
  // The defaults agree with each other: page 1 of 10 starts at offset (1 - 1) × 10 = 0.
  std::int64_t page = 1;
  std::int64_t limit = 10;
  std::int64_t offset = 0;  // (page - 1) × limit, held at the largest 64-bit value when it would overflow
};
// The size is settled before the offset is derived from it: page 3 with a size of 250 becomes size
// 100 and offset 200, not 500.
PageWindow NormalisePage(std::int64_t page, std::int64_t limit);

}  // namespace korvane::service
