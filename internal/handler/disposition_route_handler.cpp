#include "internal/handler/disposition_route_handler.hpp"

#include "internal/logger/logger.hpp"
#include "internal/util/response.hpp"

namespace korvane::handler {

using router::HttpContext;

namespace {

constexpr std::string_view kInvalidId = "invalid id";
constexpr std::string_view kInvalidBody = "invalid body";

void Failed(HttpContext& c, std::string_view method, const Error& error) {
  logger::NewContextLogger(c.Context(), method).Errorf(&error, "{} -> failed", method);
  util::RespondServiceError(c, error);
}

void Succeeded(HttpContext& c, std::string_view method) {
  logger::NewContextLogger(c.Context(), method).Infof("{} -> success", method);
}

template <class R>
void Answer(HttpContext& c, std::string_view method, const Result<R>& result, int status = 200) {
  if (!result) return Failed(c, method, result.error());
  Succeeded(c, method);
  util::RespondData(c, Json(*result), status);
}

}  // namespace

void DispositionRouteHandler::Create(HttpContext& c) const {
  auto request = util::BindBody<contract::CreateDispositionRouteRequest>(c, kInvalidBody);
  if (!request) return;
  Answer(c, "DispositionRouteHandler::Create", service_->Create(c.Context(), *request), 201);
}

void DispositionRouteHandler::Get(HttpContext& c) const {
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  Answer(c, "DispositionRouteHandler::Get", service_->Get(c.Context(), *id));
}

void DispositionRouteHandler::Update(HttpContext& c) const {
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  auto request = util::BindBody<contract::UpdateDispositionRouteRequest>(c, kInvalidBody);
  if (!request) return;
  Answer(c, "DispositionRouteHandler::Update", service_->Update(c.Context(), *id, *request));
}

void DispositionRouteHandler::ListByFromDept(HttpContext& c) const {
  Uuid department = appcontext::FromRequestContext(c.Context()).DepartmentID;
  Answer(c, "DispositionRouteHandler::ListByFromDept", service_->ListByFromDept(c.Context(), department));
}

void DispositionRouteHandler::SetActive(HttpContext& c) const {
  constexpr std::string_view kMethod = "DispositionRouteHandler::SetActive";
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  bool active = c.Query("active").value_or("") != "false";
  if (auto set = service_->SetActive(c.Context(), *id, active); !set) return Failed(c, kMethod, set.error());
  Succeeded(c, kMethod);
  util::RespondMessage(c, "updated");
}

}  // namespace korvane::handler
