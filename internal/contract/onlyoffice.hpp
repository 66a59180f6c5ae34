#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/entities/document.hpp"
#include "internal/util/json.hpp"

namespace korvane::contract {

struct GetEditorConfigRequest {
  Uuid document_id;
  std::string document_type;
  std::string mode;
};

// Decodes the configuration request; the error text is what "invalid request body: " is followed by.
Result<GetEditorConfigRequest> DecodeGetEditorConfigRequest(const Json& body);

struct GetEditorConfigResponse {
  std::string document_server_url;
  Json config;  // the editor's configuration, member order as the editor documents it
};
void to_json(Json& j, const GetEditorConfigResponse& r);

// The session record as answered: absent lock and save times left out.
Json DocumentSessionResponse(const entities::DocumentSession& s);

// The editor's callback body. `raw` keeps every member that was sent (after the signed members replaced
// the body's); the typed fields are the ones acted on.
struct OnlyOfficeCallbackRequest {
  std::string key;
  int status = 0;
  std::optional<std::string> url;
  std::optional<std::string> changesurl;
  std::vector<std::string> users;
  std::string token;
  Json raw = Json::object();
};

// The typed fields from a JSON object; fails on a member of the wrong type.
Result<OnlyOfficeCallbackRequest> DecodeCallbackRequest(const Json& body);

// The request as an error record keeps it: the known members, empty ones left out (key and status
// always), never the token.
Json CallbackDetails(const OnlyOfficeCallbackRequest& request);

struct OnlyOfficeCallbackResponse {
  int error = 0;
};
inline void to_json(Json& j, const OnlyOfficeCallbackResponse& r) { j = Json{{"error", r.error}}; }

}  // namespace korvane::contract
