/*
 * Builds the JSON of the shared answer records: the envelope with its error items, the plain
 * success and error answers, and the paging numbers. Paging has two forms, a JSON tree and
 * streamed text, whose members must stay the same and in the same order.
 */
#include "internal/contract/response.hpp"

#include "internal/util/json.hpp"
#include "internal/util/json_text.hpp"

namespace korvane::contract {

void to_json(Json& j, const ResponseError& e) { j = Json{{"code", e.Code}, {"entity", e.Entity}, {"cause", e.Cause}}; }

void to_json(Json& j, const Response& r) {
  j = Json::object();
  j["success"] = r.Success;
  j["data"] = r.Data;
  // A set but empty list gives [], not null; only an unset one gives null.
  j["errors"] = r.Errors ? Json(*r.Errors) : Json(nullptr);
}

void to_json(Json& j, const SuccessResponse& r) {
  j = Json::object();
  j["message"] = r.Message;
  util::PutOmitEmpty(j, "data", r.Data);
}

void to_json(Json& j, const ErrorResponse& r) {
  j = Json::object();
  j["error"] = r.Error;
  j["message"] = r.Message;
  util::PutOmitEmpty(j, "details", r.Details);
  j["code"] = r.Code;
}

void to_json(Json& j, const PaginationResponse& p) {
  j = Json{{"total_count", p.TotalCount}, {"page", p.Page}, {"limit", p.Limit}, {"total_pages", p.TotalPages}};
}

void Write(util::JsonText& w, const PaginationResponse& p) {
  w.BeginObject()
      .Key("total_count").Int(p.TotalCount)
      .Key("page").Int(p.Page)
      .Key("limit").Int(p.Limit)
      .Key("total_pages").Int(p.TotalPages)
      .EndObject();
}

}  // namespace korvane::contract
