/*
 * Maintains the reference data behind letters: labels, priorities, institutions and disposition
 * actions, plus a paged list of departments. A create copies the request into an entity, has the
 * repository store it and answers that same object. An update builds a set of changes in which
 * empty, zero or absent values mark what stays as it is, then goes through UpdateThenGet to answer
 * the stored row. Deletes and lists lead straight to the repository, and a repository error ends
 * the call and is passed on.
 */
#include "internal/service/master_service.hpp"

#include <limits>

#include "internal/transformer/common_transformer.hpp"

namespace korvane::service {

using entities::DispositionAction;
using entities::DispositionActionChanges;
using entities::Institution;
using entities::Label;
using entities::Priority;

namespace {

// Writes the changes, then answers the row as stored.
template <class Repo, class Changes>
auto UpdateThenGet(const Repo& repo, const Context& ctx, const Changes& changes) -> decltype(repo.Get(ctx, changes.id)) {
  // A failed write returns its error and skips the read. If the write succeeds but Get fails, the
  // caller receives Get's error although the change has been made, so an error from an update does
  // not prove that nothing was written.
  if (auto updated = repo.Update(ctx, changes); !updated) return Fail(updated.error());
  return repo.Get(ctx, changes.id);
}

}  // namespace

// Turns any requested page and limit into a usable window: page is at least 1, limit lies between
// 1 and 100, and offset is never negative. Page 3 with limit 20 gives offset 40; page 0 with limit
// 250 gives page 1, limit 100 and offset 0.
PageWindow NormalisePage(std::int64_t page, std::int64_t limit) {
  PageWindow w;
  // Limit and page are settled first because the offset is computed from both. A limit of zero or
  // less becomes 10, which also keeps the division below from dividing by zero.
  w.limit = limit <= 0 ? 10 : (limit > 100 ? 100 : limit);
  w.page = page <= 0 ? 1 : page;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Compares by division before multiplying, since signed overflow is undefined behaviour. With
  // limit 100 the largest page - 1 that still fits is 92233720368547758; one more and the offset
  // is pinned to the maximum, while the page keeps its requested value.
  w.offset = (w.page - 1) > kMax / w.limit ? kMax : (w.page - 1) * w.limit;
  return w;
}

// ---- labels -------------------------------------------------------------------------------------------

Result<contract::LabelResponse> MasterServiceImpl::CreateLabel(const Context& ctx,
                                                               const contract::CreateLabelRequest& request) const {
  Label label;
  label.name = request.name;
  label.color = request.color;
  if (auto created = labels_->Create(ctx, label); !created) return Fail(created.error());
  // Answers the local object as Create left it, without the second read that an update makes.
  return label;
}

Result<contract::LabelResponse> MasterServiceImpl::UpdateLabel(const Context& ctx, const Uuid& id,
                                                               const contract::UpdateLabelRequest& request) const {
  Label changes;
  changes.id = id;
  changes.name = request.name.value_or("");  // an empty name is not written
  changes.color = request.color;             // written when given, empty text included
  return UpdateThenGet(*labels_, ctx, changes);
}

// The repository's status goes back unchanged, so the outcome for an id without a row is decided
// there.
Status MasterServiceImpl::DeleteLabel(const Context& ctx, const Uuid& id) const { return labels_->Delete(ctx, id); }

Result<contract::ListLabelsResponse> MasterServiceImpl::ListLabels(const Context& ctx) const {
  auto labels = labels_->List(ctx);
  if (!labels) return Fail(labels.error());
  // The list is moved out of the result, which is not used again, to spare a copy.
  return contract::ListLabelsResponse{std::move(*labels)};
}

// ---- priorities ---------------------------------------------------------------------------------------

Result<contract::PriorityResponse> MasterServiceImpl::CreatePriority(
    const Context& ctx, const contract::CreatePriorityRequest& request) const {
  Priority priority;
  priority.name = request.name;
  priority.level = request.level;
  if (auto created = priorities_->Create(ctx, priority); !created) return Fail(created.error());
  return priority;
}

Result<contract::PriorityResponse> MasterServiceImpl::UpdatePriority(
    const Context& ctx, const Uuid& id, const contract::UpdatePriorityRequest& request) const {
  Priority changes;
  changes.id = id;
  changes.name = request.name.value_or("");  // not written when empty
  // An absent level and a given 0 look the same from here on. A request holding only level 3
  // yields an empty name and level 3, so the name stays as stored and the level is written.
  changes.level = request.level.value_or(0);  // not written when 0
  return UpdateThenGet(*priorities_, ctx, changes);
}

Status MasterServiceImpl::DeletePriority(const Context& ctx, const Uuid& id) const {
  return priorities_->Delete(ctx, id);
}

Result<contract::ListPrioritiesResponse> MasterServiceImpl::ListPriorities(const Context& ctx) const {
  auto priorities = priorities_->List(ctx);
  if (!priorities) return Fail(priorities.error());
  return contract::ListPrioritiesResponse{std::move(*priorities)};
}

// ---- institutions -------------------------------------------------------------------------------------

Result<contract::InstitutionResponse> MasterServiceImpl::CreateInstitution(
    const Context& ctx, const contract::CreateInstitutionRequest& request) const {
  Institution institution;
  institution.name = request.name;
  institution.type = request.type;
  institution.address = request.address;
  institution.contact_person = request.contact_person;
  institution.phone = request.phone;
  institution.email = request.email;
  if (auto created = institutions_->Create(ctx, institution); !created) return Fail(created.error());
  return institution;
}

Result<contract::InstitutionResponse> MasterServiceImpl::UpdateInstitution(
    const Context& ctx, const Uuid& id, const contract::UpdateInstitutionRequest& request) const {
  // The two kinds of field treat empty text differently: an empty name leaves the stored name
  // alone, whereas an empty phone replaces the stored phone with empty text. Only leaving phone
  // out of the request keeps it.
  Institution changes;
  changes.id = id;
  changes.name = request.name.value_or("");  // name and type: not written when empty
  changes.type = request.type.value_or("");
  changes.address = request.address;  // the other four: written when given, empty text included
  changes.contact_person = request.contact_person;
  changes.phone = request.phone;
  changes.email = request.email;
  return UpdateThenGet(*institutions_, ctx, changes);
}

Status MasterServiceImpl::DeleteInstitution(const Context& ctx, const Uuid& id) const {
  return institutions_->Delete(ctx, id);
}

Result<contract::ListInstitutionsResponse> MasterServiceImpl::ListInstitutions(
    const Context& ctx, const contract::ListInstitutionsRequest& request) const {
  // A missing search and an empty one reach the repository as the same empty text.
  auto institutions = institutions_->ListWithSearch(ctx, request.search.value_or(""));
  if (!institutions) return Fail(institutions.error());
  return contract::ListInstitutionsResponse{std::move(*institutions)};
}

// ---- disposition actions ------------------------------------------------------------------------------

Result<contract::DispositionActionResponse> MasterServiceImpl::CreateDispositionAction(
    const Context& ctx, const contract::CreateDispositionActionRequest& request) const {
  DispositionAction action;
  action.code = request.code;
  action.label = request.label;
  action.description = request.description;
  // Both flags are resolved before Create, so an action sent without them is created active and
  // with no note required.
  action.requires_note = request.requires_note.value_or(false);  // the column defaults
  action.group_name = request.group_name;
  action.sort_order = request.sort_order;
  action.is_active = request.is_active.value_or(true);
  if (auto created = actions_->Create(ctx, action); !created) return Fail(created.error());
  return action;
}

Result<contract::DispositionActionResponse> MasterServiceImpl::UpdateDispositionAction(
    const Context& ctx, const Uuid& id, const contract::UpdateDispositionActionRequest& request) const {
  // The flags are passed on as optional instead of being resolved as in the create, because false
  // is a value to write here: is_active false switches the action off, while an absent is_active
  // leaves it as it was.
  DispositionActionChanges changes;
  changes.id = id;
  changes.code = request.code.value_or("");  // code and label: not written when empty
  changes.label = request.label.value_or("");
  changes.description = request.description;  // the rest: written when given, whatever the value
  changes.requires_note = request.requires_note;
  changes.group_name = request.group_name;
  changes.sort_order = request.sort_order;
  changes.is_active = request.is_active;
  return UpdateThenGet(*actions_, ctx, changes);
}

Status MasterServiceImpl::DeleteDispositionAction(const Context& ctx, const Uuid& id) const {
  return actions_->Delete(ctx, id);
}

Result<contract::ListDispositionActionsResponse> MasterServiceImpl::ListDispositionActions(const Context& ctx) const {
  auto actions = actions_->List(ctx);
  if (!actions) return Fail(actions.error());
  return contract::ListDispositionActionsResponse{std::move(*actions)};
}

// ---- departments --------------------------------------------------------------------------------------

Result<contract::ListDepartmentsResponse> MasterServiceImpl::ListDepartments(
    const Context& ctx, const contract::ListDepartmentsRequest& request) const {
  // The raw page and limit must not reach the repository; the query uses the window's limit and
  // offset.
  PageWindow window = NormalisePage(request.page, request.limit);
  auto page = departments_->List(ctx, request.search, window.limit, window.offset);
  if (!page) return Fail(page.error());
  contract::ListDepartmentsResponse answer;
  answer.departments = transformer::DepartmentsToContract(page->departments);
  answer.total = page->total;
  // Reports the window really used, not the one asked for, so a client that sent limit 500 sees
  // 100 and can work out the number of pages from the total.
  answer.page = window.page;
  answer.limit = window.limit;
  return answer;
}

}  // namespace korvane::service
