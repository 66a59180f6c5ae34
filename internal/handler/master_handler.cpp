#include "internal/handler/master_handler.hpp"

#include "internal/logger/logger.hpp"
#include "internal/util/response.hpp"
#include "internal/util/strings.hpp"

namespace korvane::handler {

using router::HttpContext;

namespace {

constexpr std::string_view kInvalidId = "invalid id";
constexpr std::string_view kInvalidBody = "invalid body";
constexpr std::string_view kInvalidQuery = "invalid query parameters";



// Create: the body, then the service; 201 with the new record.
template <class Request, class Call>
void CreateWith(HttpContext& c, std::string_view method, Call call) {
  auto request = util::BindBody<Request>(c, kInvalidBody);
  if (!request) return;
  util::Answer(c, method, call(*request), 201);
}

// Update: the path id before the body, then the service; 200 with the stored record.
template <class Request, class Call>
void UpdateWith(HttpContext& c, std::string_view method, Call call) {
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  auto request = util::BindBody<Request>(c, kInvalidBody);
  if (!request) return;
  util::Answer(c, method, call(*id, *request));
}

template <class Call>
void DeleteWith(HttpContext& c, std::string_view method, Call call) {
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  if (auto deleted = call(*id); !deleted) return util::RespondFailure(c, method, deleted.error());
  logger::NewContextLogger(c.Context(), method).Infof("{} -> success", method);
  util::RespondMessage(c, "deleted");
}

// An integer query value; absent or empty is 0, anything but a whole number refuses the request.
bool QueryInt(HttpContext& c, std::string_view name, std::int64_t& out) {
  auto text = c.Query(name);
  if (!text || text->empty()) return true;
  auto value = util::ParseInt(*text);
  if (!value) return false;
  out = *value;
  return true;
}

}  // namespace

// ---- labels -------------------------------------------------------------------------------------------

void MasterHandler::ListLabels(HttpContext& c) const {
  util::Answer(c, "MasterHandler::ListLabels", service_->ListLabels(c.Context()));
}

void MasterHandler::CreateLabel(HttpContext& c) const {
  CreateWith<contract::CreateLabelRequest>(c, "MasterHandler::CreateLabel",
                                           [&](const auto& r) { return service_->CreateLabel(c.Context(), r); });
}

void MasterHandler::UpdateLabel(HttpContext& c) const {
  UpdateWith<contract::UpdateLabelRequest>(c, "MasterHandler::UpdateLabel", [&](const Uuid& id, const auto& r) {
    return service_->UpdateLabel(c.Context(), id, r);
  });
}

void MasterHandler::DeleteLabel(HttpContext& c) const {
  DeleteWith(c, "MasterHandler::DeleteLabel", [&](const Uuid& id) { return service_->DeleteLabel(c.Context(), id); });
}

// ---- priorities ---------------------------------------------------------------------------------------

void MasterHandler::ListPriorities(HttpContext& c) const {
  util::Answer(c, "MasterHandler::ListPriorities", service_->ListPriorities(c.Context()));
}

void MasterHandler::CreatePriority(HttpContext& c) const {
  CreateWith<contract::CreatePriorityRequest>(c, "MasterHandler::CreatePriority",
                                              [&](const auto& r) { return service_->CreatePriority(c.Context(), r); });
}

void MasterHandler::UpdatePriority(HttpContext& c) const {
  UpdateWith<contract::UpdatePriorityRequest>(c, "MasterHandler::UpdatePriority", [&](const Uuid& id, const auto& r) {
    return service_->UpdatePriority(c.Context(), id, r);
  });
}

void MasterHandler::DeletePriority(HttpContext& c) const {
  DeleteWith(c, "MasterHandler::DeletePriority",
             [&](const Uuid& id) { return service_->DeletePriority(c.Context(), id); });
}

// ---- institutions -------------------------------------------------------------------------------------

void MasterHandler::ListInstitutions(HttpContext& c) const {
  contract::ListInstitutionsRequest request;
  if (auto search = c.Query("search"); search && !search->empty()) request.search = std::move(*search);
  util::Answer(c, "MasterHandler::ListInstitutions", service_->ListInstitutions(c.Context(), request));
}

void MasterHandler::CreateInstitution(HttpContext& c) const {
  CreateWith<contract::CreateInstitutionRequest>(
      c, "MasterHandler::CreateInstitution", [&](const auto& r) { return service_->CreateInstitution(c.Context(), r); });
}

void MasterHandler::UpdateInstitution(HttpContext& c) const {
  UpdateWith<contract::UpdateInstitutionRequest>(c, "MasterHandler::UpdateInstitution",
                                                 [&](const Uuid& id, const auto& r) {
                                                   return service_->UpdateInstitution(c.Context(), id, r);
                                                 });
}

void MasterHandler::DeleteInstitution(HttpContext& c) const {
  DeleteWith(c, "MasterHandler::DeleteInstitution",
             [&](const Uuid& id) { return service_->DeleteInstitution(c.Context(), id); });
}

// ---- disposition actions ------------------------------------------------------------------------------

void MasterHandler::ListDispositionActions(HttpContext& c) const {
  util::Answer(c, "MasterHandler::ListDispositionActions", service_->ListDispositionActions(c.Context()));
}

void MasterHandler::CreateDispositionAction(HttpContext& c) const {
  CreateWith<contract::CreateDispositionActionRequest>(c, "MasterHandler::CreateDispositionAction",
                                                       [&](const auto& r) {
                                                         return service_->CreateDispositionAction(c.Context(), r);
                                                       });
}

void MasterHandler::UpdateDispositionAction(HttpContext& c) const {
  UpdateWith<contract::UpdateDispositionActionRequest>(c, "MasterHandler::UpdateDispositionAction",
                                                       [&](const Uuid& id, const auto& r) {
                                                         return service_->UpdateDispositionAction(c.Context(), id, r);
                                                       });
}

void MasterHandler::DeleteDispositionAction(HttpContext& c) const {
  DeleteWith(c, "MasterHandler::DeleteDispositionAction",
             [&](const Uuid& id) { return service_->DeleteDispositionAction(c.Context(), id); });
}

// ---- departments --------------------------------------------------------------------------------------

void MasterHandler::ListDepartments(HttpContext& c) const {
  constexpr std::string_view kMethod = "MasterHandler::ListDepartments";
  contract::ListDepartmentsRequest request;
  request.search = c.Query("search").value_or("");
  if (!QueryInt(c, "page", request.page) || !QueryInt(c, "limit", request.limit)) {
    logger::NewContextLogger(c.Context(), kMethod).Errorf(nullptr, "{} -> {}", kMethod, kInvalidQuery);
    return util::RespondError(c, 400, std::string(kInvalidQuery));
  }
  util::Answer(c, kMethod, service_->ListDepartments(c.Context(), request));
}

}  // namespace korvane::handler
