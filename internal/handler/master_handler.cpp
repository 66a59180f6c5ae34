/*
 * Connects the reference-data endpoints (labels, priorities, institutions, disposition actions and
 * departments) to the master service. Listing is open to the callers the route group admits, while
 * creating, changing and deleting carry an extra admin mark. Two lists take a query and have their
 * own readers, which answer 400 themselves and return an empty optional on bad input. The
 * remaining routes use the standard id and body steps, and each lambda makes a single service
 * call.
 */
#include "internal/handler/master_handler.hpp"

#include "internal/handler/endpoint.hpp"
#include "internal/logger/logger.hpp"
#include "internal/util/strings.hpp"

namespace korvane::handler {

namespace {

constexpr std::string_view kInvalidQuery = "invalid query parameters";

// The search text is refused when the database cannot store it (a NUL, invalid UTF-8).
std::optional<contract::ListInstitutionsRequest> InstitutionsQuery(HttpContext& c) {
  contract::ListInstitutionsRequest request;
  // An empty search is left absent, so search= and no parameter at all give the service the same
  // request.
  if (auto search = c.Query("search"); search && !search->empty()) request.search = std::move(*search);
  if (request.search && !util::StorableText(*request.search)) {
    router::RespondError(c, 400, std::string(kInvalidQuery));
    return std::nullopt;
  }
  return request;
}

std::optional<contract::ListDepartmentsRequest> DepartmentsQuery(HttpContext& c) {
  contract::ListDepartmentsRequest request;
  // Here a missing search becomes an empty string, unlike the institutions reader, because the
  // field is a plain string and not an optional.
  request.search = c.Query("search").value_or("");
  // Strict reading can refuse, for example page=abc, and then returns no value. The test below has
  // to come before page is dereferenced.
  auto page = endpoint::ReadPage(c, endpoint::kPagesStrictNormalisedLater);
  if (!page || !util::StorableText(request.search)) {
    // The route name is repeated by hand for the log entry, so it must be kept equal to the one
    // given for GET /departments.
    constexpr std::string_view kMethod = "MasterHandler::ListDepartments";
    // Logged before answering, with nullptr because there is no error object behind the refusal.
    // The client gets only the short text.
    logger::NewContextLogger(c.Context(), kMethod).Errorf(nullptr, "{} -> {}", kMethod, kInvalidQuery);
    router::RespondError(c, 400, std::string(kInvalidQuery));
    return std::nullopt;
  }
  request.page = page->page;
  request.limit = page->limit;
  return request;
}

}  // namespace

void MasterHandler::Register(const router::ApiGroups& groups) const {
  Routes r(groups.master, groups.access);
  // Each lambda keeps its own copy of this pointer, so the service outlives the handler if the
  // routes do.
  auto s = service_;
  using namespace contract;

  r.GET("/labels", "MasterHandler::ListLabels").Data([s](const Context& ctx) { return s->ListLabels(ctx); });
  // The admin mark is set per route and not by the group, so a new write route without it would be
  // open to every caller the group admits.
  r.POST("/labels", "MasterHandler::CreateLabel").Admin().Body<CreateLabelRequest>().Created(
      [s](const Context& ctx, const auto& req) { return s->CreateLabel(ctx, req); });
  // The lambda receives the id before the body, following the chain. The type behind auto is the
  // one named in Body, so changing that changes what the service is called with.
  r.PUT("/labels/:id", "MasterHandler::UpdateLabel").Admin().Id().Body<UpdateLabelRequest>().Data(
      [s](const Context& ctx, const Uuid& id, const auto& req) { return s->UpdateLabel(ctx, id, req); });
  // The delete call returns no data to show, so success is answered with the fixed text.
  r.DELETE("/labels/:id", "MasterHandler::DeleteLabel").Admin().Id().Message(
      "deleted", [s](const Context& ctx, const Uuid& id) { return s->DeleteLabel(ctx, id); });

  r.GET("/priorities", "MasterHandler::ListPriorities").Data([s](const Context& ctx) {
    return s->ListPriorities(ctx);
  });
  r.POST("/priorities", "MasterHandler::CreatePriority").Admin().Body<CreatePriorityRequest>().Created(
      [s](const Context& ctx, const auto& req) { return s->CreatePriority(ctx, req); });
  r.PUT("/priorities/:id", "MasterHandler::UpdatePriority").Admin().Id().Body<UpdatePriorityRequest>().Data(
      [s](const Context& ctx, const Uuid& id, const auto& req) { return s->UpdatePriority(ctx, id, req); });
  r.DELETE("/priorities/:id", "MasterHandler::DeletePriority").Admin().Id().Message(
      "deleted", [s](const Context& ctx, const Uuid& id) { return s->DeletePriority(ctx, id); });

  // Takes a search text but no page or limit, in contrast to the departments list. The description
  // of the 400 uses the same constant as the reader, which keeps the two texts equal.
  r.GET("/institutions", "MasterHandler::ListInstitutions").From(InstitutionsQuery, endpoint::ReadsQuery<contract::ListInstitutionsRequest>() +
                                                                    endpoint::Refuses(400, std::string(kInvalidQuery))).Data(
      [s](const Context& ctx, const auto& req) { return s->ListInstitutions(ctx, req); });
  r.POST("/institutions", "MasterHandler::CreateInstitution").Admin().Body<CreateInstitutionRequest>().Created(
      [s](const Context& ctx, const auto& req) { return s->CreateInstitution(ctx, req); });
  r.PUT("/institutions/:id", "MasterHandler::UpdateInstitution").Admin().Id().Body<UpdateInstitutionRequest>().Data(
      [s](const Context& ctx, const Uuid& id, const auto& req) { return s->UpdateInstitution(ctx, id, req); });
  r.DELETE("/institutions/:id", "MasterHandler::DeleteInstitution").Admin().Id().Message(
      "deleted", [s](const Context& ctx, const Uuid& id) { return s->DeleteInstitution(ctx, id); });

  r.GET("/disposition-actions", "MasterHandler::ListDispositionActions").Data([s](const Context& ctx) {
    return s->ListDispositionActions(ctx);
  });
  r.POST("/disposition-actions", "MasterHandler::CreateDispositionAction")
      .Admin()
      .Body<CreateDispositionActionRequest>()
      .Created([s](const Context& ctx, const auto& req) { return s->CreateDispositionAction(ctx, req); });
  // The id comes from the path and is passed separately from the body, so the path decides which
  // action is changed.
  r.PUT("/disposition-actions/:id", "MasterHandler::UpdateDispositionAction")
      .Admin()
      .Id()
      .Body<UpdateDispositionActionRequest>()
      .Data([s](const Context& ctx, const Uuid& id, const auto& req) {
        return s->UpdateDispositionAction(ctx, id, req);
      });
  r.DELETE("/disposition-actions/:id", "MasterHandler::DeleteDispositionAction").Admin().Id().Message(
      "deleted", [s](const Context& ctx, const Uuid& id) { return s->DeleteDispositionAction(ctx, id); });

  // Departments can only be listed through this handler; no create, update or delete route is
  // registered for them. The page and limit from the reader travel inside req.
  r.GET("/departments", "MasterHandler::ListDepartments").From(DepartmentsQuery, endpoint::ReadsQuery<contract::ListDepartmentsRequest>() +
                                                                  endpoint::Refuses(400, std::string(kInvalidQuery))).Data(
      [s](const Context& ctx, const auto& req) { return s->ListDepartments(ctx, req); });
}

}  // namespace korvane::handler
