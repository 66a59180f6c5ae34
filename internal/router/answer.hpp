#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/constants/http_error_map.hpp"
#include "internal/contract/response.hpp"
#include "internal/router/http_context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::router {

contract::ResponseError NewResponseError(std::string code, std::string entity, std::string cause);
contract::Response BuildErrorResponse(std::vector<contract::ResponseError> errors);

// Writes the envelope with the status; encoding or writing problems are only logged.
void WriteResponse(HttpContext& c, const contract::Response& response, int status, std::string_view method);
// Success is 200; a failure takes the status of its first error code (500 when the code is unknown).
void HandleResponse(HttpContext& c, const contract::Response& response, std::string_view method);

// ---- the answers every handler gives -------------------------------------------------------------

// The envelope with success true: 200, or 201 for a creation.
void RespondData(HttpContext& c, Json data, int status = 200);
// A body already written as text (util::SuccessEnvelope, or kSuccessOpen … kSuccessClose around the data).
void RespondText(HttpContext& c, std::string body, int status = 200);
// A bare {"message": …} (with "data" when given and not empty).
void RespondMessage(HttpContext& c, std::string message, Json data = nullptr, int status = 200);
// A bare {"error", "message", "details", "code"} with the status as code.
void RespondError(HttpContext& c, int status, std::string error, std::string message = "", Json details = nullptr);
// A refused input checked against a validator's code: the code's status, the text as "error" and
// {"entity", "error_code"} as details.
void RespondValidationError(HttpContext& c, std::string_view entity, std::string_view code, std::string message);
// The document editor's answer: {"error": n}.
void RespondEditor(HttpContext& c, int status, int error);
// An error answer of the error map in its shape; an answer without a text of its own carries `text`.
void RespondAnswer(HttpContext& c, const constants::ErrorAnswer& answer, std::string_view text);
// A service error as the answerer answers its kind (a handler: 500 with its text; an unavailable
// database: 503 "service unavailable").
void RespondServiceError(HttpContext& c, const Error& error,
                         constants::Answerer answerer = constants::Answerer::kHandler);

// A service failure: logged at error level under the method name, answered as a handler's service error.
void RespondFailure(HttpContext& c, std::string_view method, const Error& error);
// A success: logged at info level under the method name.
void LogSuccess(HttpContext& c, std::string_view method);

// The path parameter as a UUID; otherwise answers 400 {"error": invalid_text} and gives nullopt.
std::optional<Uuid> PathUuid(HttpContext& c, std::string_view name, std::string_view invalid_text);

// The request body as JSON; an absent, oversized, undecodable or too deeply nested body answers 400 with
// the given text and gives nullopt.
std::optional<Json> BodyJson(HttpContext& c, std::string_view invalid_text);

// Decodes the body into a request record with its from_json (a wrong JSON type throws there and is
// answered as undecodable, like a syntax error).
template <class T>
std::optional<T> BindBody(HttpContext& c, std::string_view invalid_text) {
  auto body = BodyJson(c, invalid_text);
  if (!body) return std::nullopt;
  try {
    return body->template get<T>();
  } catch (const Json::exception&) {
    RespondError(c, 400, std::string(invalid_text));
    return std::nullopt;
  }
}

}  // namespace korvane::router
