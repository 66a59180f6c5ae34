#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"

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

// The document editor's answer: {"error": n}, 0 when the callback was taken.
struct EditorAnswer {
  int error = 0;
};

inline schema::Object Describe(schema::Of<ResponseError>) {
  return schema::Object().Required<std::string>("code").Required<std::string>("entity").Required<std::string>("cause");
}
// The envelope of a fault (code "900" with its stack trace) or of a list of errors.
inline schema::Object Describe(schema::Of<Response>) {
  return schema::Object()
      .Required<bool>("success")
      .Required<Json>("data")
      .Required<std::optional<std::vector<ResponseError>>>("errors");
}
inline schema::Object Describe(schema::Of<SuccessResponse>) {
  return schema::Object().Required<std::string>("message").Optional<Json>("data", "left out when empty");
}
inline schema::Object Describe(schema::Of<ErrorResponse>) {
  return schema::Object()
      .Required<std::string>("error")
      .Required<std::string>("message")
      .Optional<Json>("details", "left out when empty")
      .Required<int>("code", "the answer's status");
}
inline schema::Object Describe(schema::Of<PaginationResponse>) {
  return schema::Object()
      .Required<std::int64_t>("total_count")
      .Required<std::int64_t>("page")
      .Required<std::int64_t>("limit")
      .Required<std::int64_t>("total_pages");
}
inline schema::Object Describe(schema::Of<EditorAnswer>) {
  return schema::Object().Required<int>("error", "0: taken; anything else: the editor sends the callback again");
}

void to_json(Json& j, const ResponseError& e);
void to_json(Json& j, const Response& r);
void to_json(Json& j, const SuccessResponse& r);
void to_json(Json& j, const ErrorResponse& r);
void to_json(Json& j, const PaginationResponse& p);
// The same pagination object written as text: {"total_count","page","limit","total_pages"}.
void Write(util::JsonText& w, const PaginationResponse& p);

}  // namespace korvane::contract
