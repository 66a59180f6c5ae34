#include "internal/handler/disposition_route_handler.hpp"

#include "internal/util/response.hpp"

namespace korvane::handler {

using router::HttpContext;

namespace {

constexpr std::string_view kInvalidId = "invalid id";
constexpr std::string_view kInvalidBody = "invalid body";




}  // namespace

void DispositionRouteHandler::Create(HttpContext& c) const {
  auto request = util::BindBody<contract::CreateDispositionRouteRequest>(c, kInvalidBody);
  if (!request) return;
  util::Answer(c, "DispositionRouteHandler::Create", service_->Create(c.Context(), *request), 201);
}

void DispositionRouteHandler::Get(HttpContext& c) const {
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  util::Answer(c, "DispositionRouteHandler::Get", service_->Get(c.Context(), *id));
}

void DispositionRouteHandler::Update(HttpContext& c) const {
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  auto request = util::BindBody<contract::UpdateDispositionRouteRequest>(c, kInvalidBody);
  if (!request) return;
  util::Answer(c, "DispositionRouteHandler::Update", service_->Update(c.Context(), *id, *request));
}

void DispositionRouteHandler::ListByFromDept(HttpContext& c) const {
  Uuid department = appcontext::FromRequestContext(c.Context()).DepartmentID;
  util::Answer(c, "DispositionRouteHandler::ListByFromDept", service_->ListByFromDept(c.Context(), department));
}

void DispositionRouteHandler::SetActive(HttpContext& c) const {
  constexpr std::string_view kMethod = "DispositionRouteHandler::SetActive";
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  bool active = c.Query("active").value_or("") != "false";
  if (auto set = service_->SetActive(c.Context(), *id, active); !set) return util::RespondFailure(c, kMethod, set.error());
  util::LogSuccess(c, kMethod);
  util::RespondMessage(c, "updated");
}

}  // namespace korvane::handler
