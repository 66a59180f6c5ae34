#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/json.hpp"

namespace korvane::util {
class JsonText;
}  // namespace korvane::util

namespace korvane::contract {

// One error item of the envelope. As an error value its text is "code: entity: cause".
struct ResponseError {
  std::string Code;
  std::string Entity;
  std::string Cause;

  std::string Text() const { return Code + ": " + Entity + ": " + Cause; }
};

// The envelope: {"success", "data", "errors"}; errors is null on success.
struct Response {
  bool Success = false;
  Json Data = nullptr;
  std::optional<std::vector<ResponseError>> Errors;
};

// {"message", "data"}; data left out when empty.
struct SuccessResponse {
  std::string Message;
  Json Data = nullptr;
};

// {"error", "message", "details", "code"}; details left out when empty.
struct ErrorResponse {
  std::string Error;
  std::string Message;
  Json Details = nullptr;
  int Code = 0;
};

struct PaginationResponse {
  std::int64_t TotalCount = 0;
  std::int64_t Page = 0;
  std::int64_t Limit = 0;
  std::int64_t TotalPages = 0;
};

void to_json(Json& j, const ResponseError& e);
void to_json(Json& j, const Response& r);
void to_json(Json& j, const SuccessResponse& r);
void to_json(Json& j, const ErrorResponse& r);
void to_json(Json& j, const PaginationResponse& p);
// The same pagination object written as text: {"total_count","page","limit","total_pages"}.
void Write(util::JsonText& w, const PaginationResponse& p);

}  // namespace korvane::contract
