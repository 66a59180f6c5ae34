/*
 * Turns what handlers produce into HTTP answers and reads their inputs. JSON and text bodies end
 * in the context's write calls, which set the status and mark the response as written. Service
 * errors go through the error map first: RespondFailure logs, RespondServiceError looks up the
 * answer for the error's kind, and RespondAnswer gives it its shape. PathUuid and BodyJson answer
 * a bad input themselves, so a caller that gets nullopt should return without writing again.
 */
#include "internal/router/answer.hpp"

#include "internal/constants/http_error_map.hpp"
#include "internal/logger/logger.hpp"
#include "internal/util/json.hpp"

namespace korvane::router {

contract::ResponseError NewResponseError(std::string code, std::string entity, std::string cause) {
  return {std::move(code), std::move(entity), std::move(cause)};
}

contract::Response BuildErrorResponse(std::vector<contract::ResponseError> errors) {
  contract::Response r;
  r.Success = false;
  r.Data = nullptr;
  r.Errors = std::move(errors);
  return r;
}

void WriteResponse(HttpContext& c, const contract::Response& response, int status, std::string_view method) {
  // The status is committed before encoding starts, so a value that cannot be encoded still gets
  // its intended status, with an empty body and a log entry.
  c.Status(status);
  std::string body;
  try {
    // The replace handler swaps invalid UTF-8 for the replacement character; with the library's
    // default handler such a string would throw here.
    body = Json(response).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    Error error(fmt::format("{}unable to marshal json response{}", method, e.what()));
    logger::NewContextLogger(c.Context(), method).Errorf(&error, "{}", error.message());
    body.clear();
  }
  c.Write(status, std::move(body));
}

void HandleResponse(HttpContext& c, const contract::Response& response, std::string_view method) {
  int status = 200;
  if (!response.Success) {
    status = 500;
    // Only the first error picks the status; later ones are seen in the body alone. A failure with
    // no errors keeps 500.
    if (response.Errors && !response.Errors->empty())
      status = constants::HttpErrorMap(response.Errors->front().Code).value_or(500);
  }
  WriteResponse(c, response, status, method);
}

void RespondData(HttpContext& c, Json data, int status) {
  contract::Response r;
  r.Success = true;
  r.Data = std::move(data);
  c.WriteJson(status, Json(r));
}

void RespondText(HttpContext& c, std::string body, int status) { c.Write(status, std::move(body)); }

void RespondMessage(HttpContext& c, std::string message, Json data, int status) {
  c.WriteJson(status, Json(contract::SuccessResponse{std::move(message), std::move(data)}));
}

void RespondError(HttpContext& c, int status, std::string error, std::string message, Json details) {
  c.WriteJson(status, Json(contract::ErrorResponse{std::move(error), std::move(message), std::move(details), status}));
}

void RespondValidationError(HttpContext& c, std::string_view entity, std::string_view code, std::string message) {
  // A code missing from the map falls back to 400 here, not to the 500 of HandleResponse, because
  // the input was refused.
  int status = constants::HttpErrorMap(code).value_or(400);
  RespondError(c, status, std::move(message), "", Json{{"entity", entity}, {"error_code", code}});
}

void RespondEditor(HttpContext& c, int status, int error) { c.WriteJson(status, Json{{"error", error}}); }

void RespondAnswer(HttpContext& c, const constants::ErrorAnswer& answer, std::string_view text) {
  // The map's own text wins over the caller's, so an error's message reaches the client only where
  // the map leaves its text empty.
  std::string said(answer.text.empty() ? text : answer.text);
  // The text lands in a different field by shape: kPlain puts it in "error", while kSignIn and
  // kGuard put a fixed word there and the text in "message". kEditor drops it and sends just the
  // number.
  switch (answer.shape) {
    case constants::Shape::kPlain: return RespondError(c, answer.status, std::move(said));
    case constants::Shape::kSignIn: return RespondError(c, answer.status, "error", std::move(said));
    case constants::Shape::kGuard:
      return RespondError(c, answer.status, "auth_error", std::move(said), Json{{"entity", "auth_handler"}});
    case constants::Shape::kEditor: return RespondEditor(c, answer.status, answer.editor_code);
  }
}

void RespondServiceError(HttpContext& c, const Error& error, constants::Answerer answerer) {
  RespondAnswer(c, constants::AnswerFor(answerer, error.kind()), error.message());
}

void RespondFailure(HttpContext& c, std::string_view method, const Error& error) {
  logger::NewContextLogger(c.Context(), method).Errorf(&error, "{} -> failed", method);
  RespondServiceError(c, error);
}

void LogSuccess(HttpContext& c, std::string_view method) {
  logger::NewContextLogger(c.Context(), method).Infof("{} -> success", method);
}

std::optional<Uuid> PathUuid(HttpContext& c, std::string_view name, std::string_view invalid_text) {
  auto id = Uuid::Parse(c.Param(name));
  if (!id) RespondError(c, 400, std::string(invalid_text));
  return id;
}

std::optional<Json> BodyJson(HttpContext& c, std::string_view invalid_text) {
  // Checked before parsing, so no work is spent on an oversized body. A body of exactly the limit
  // passes; one byte more gets 413 with a fixed text instead of invalid_text.
  if (c.BodyTooLarge()) {
    RespondError(c, 413, "request body too large");
    return std::nullopt;
  }
  auto parsed = util::ParseJson(c.request().body);
  if (!parsed) {
    RespondError(c, 400, std::string(invalid_text));
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace korvane::router
