#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/entities/document.hpp"
#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"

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
struct DocumentSessionRecord {
  entities::DocumentSession session;
};
inline void to_json(Json& j, const DocumentSessionRecord& r) { j = DocumentSessionResponse(r.session); }
inline DocumentSessionRecord ToDocumentSessionRecord(const entities::DocumentSession& s) { return {s}; }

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


// ---- schemas of the records above, for the API document -------------------------------------------
inline schema::Object Describe(schema::Of<GetEditorConfigResponse>) {
  return schema::Object()
      .Required<std::string>("document_server_url")
      .Required<Json>("config", "the editor's configuration");
}
inline schema::Object Describe(schema::Of<GetEditorConfigRequest>) {
  return schema::Object()
      .Required<Uuid>("document_id")
      .Optional<std::string>("document_type")
      .Optional<std::string>("mode");
}
inline schema::Object Describe(schema::Of<OnlyOfficeCallbackRequest>) {
  return schema::Object()
      .Optional<std::string>("key", "when given, the path's key")
      .Optional<int>("status")
      .Optional<std::string>("url")
      .Optional<std::string>("changesurl")
      .Optional<std::vector<std::string>>("users")
      .Optional<std::string>("token", "else the Authorization header's");
}
inline schema::Object Describe(schema::Of<DocumentSessionRecord>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<Uuid>("document_id")
      .Required<std::string>("document_key")
      .Required<Uuid>("user_id")
      .Required<int>("status")
      .Required<bool>("is_locked")
      .Optional<Uuid>("locked_by")
      .Optional<Time>("locked_at")
      .Optional<Time>("last_saved_at")
      .Required<std::int64_t>("version")
      .Required<Time>("created_at")
      .Required<Time>("updated_at");
}

}  // namespace korvane::contract
