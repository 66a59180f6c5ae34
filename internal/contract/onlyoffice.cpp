/*
 * Decodes the editor configuration request and the editor's callback from already parsed JSON, and
 * builds the JSON for sessions and callback records. Text members go through one helper, and the
 * first member of a wrong type ends the decoding with an error that names it. Absent and null
 * members leave the defaults in place.
 */
#include "internal/contract/onlyoffice.hpp"

#include "internal/util/json.hpp"

namespace korvane::contract {

namespace {

// Success does not mean that a value was read: for an absent or null member, out keeps what it
// held before.
Status Text(const Json& body, const char* name, std::string& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(ErrorKind::kInvalid, fmt::format("{}: expected a string", name));
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

Result<GetEditorConfigRequest> DecodeGetEditorConfigRequest(const Json& body) {
  if (!body.is_object()) return Fail(ErrorKind::kInvalid, "expected a JSON object");
  GetEditorConfigRequest request;
  std::string id;
  for (auto [name, out] : {std::pair{"document_id", &id}, std::pair{"document_type", &request.document_type},
                           std::pair{"mode", &request.mode}})
    if (auto read = Text(body, name, *out); !read) return Fail(read.error());
  // An absent, null or empty document_id is no error here; the field then keeps its default.
  if (!id.empty()) {
    auto parsed = Uuid::Parse(id);
    // Quotes at most 64 characters of the rejected text, so a very long input cannot swell the
    // message.
    if (!parsed) return Fail(ErrorKind::kInvalid, fmt::format("invalid UUID: {}", id.substr(0, 64)));
    request.document_id = *parsed;
  }
  return request;
}

void to_json(Json& j, const GetEditorConfigResponse& r) {
  j = Json{{"document_server_url", r.document_server_url}, {"config", r.config}};
}

Json DocumentSessionResponse(const entities::DocumentSession& s) {
  Json j{{"id", s.id.ToString()},
         {"document_id", s.document_id.ToString()},
         {"document_key", s.document_key},
         {"user_id", s.user_id.ToString()},
         {"status", s.status},
         {"is_locked", s.is_locked}};
  if (s.locked_by) j["locked_by"] = s.locked_by->ToString();
  if (s.locked_at) j["locked_at"] = s.locked_at->ToRfc3339();
  if (s.last_saved_at) j["last_saved_at"] = s.last_saved_at->ToRfc3339();
  j["version"] = s.version;
  j["created_at"] = s.created_at.ToRfc3339();
  j["updated_at"] = s.updated_at.ToRfc3339();
  return j;
}

Result<OnlyOfficeCallbackRequest> DecodeCallbackRequest(const Json& body) {
  if (!body.is_object()) return Fail(ErrorKind::kInvalid, "expected a JSON object");
  OnlyOfficeCallbackRequest r;
  // A full copy, token included, so output built from raw has to pick its members by name, as
  // CallbackDetails does.
  r.raw = body;
  if (auto read = Text(body, "key", r.key); !read) return Fail(read.error());
  if (auto read = Text(body, "token", r.token); !read) return Fail(read.error());
  for (auto [name, out] : {std::pair{"url", &r.url}, std::pair{"changesurl", &r.changesurl}}) {
    // Read into a local first, so that an empty address stays nullopt just like an absent one.
    std::string text;
    if (auto read = Text(body, name, text); !read) return Fail(read.error());
    if (!text.empty()) *out = text;
  }
  if (auto it = body.find("status"); it != body.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(ErrorKind::kInvalid, "status: expected an integer");
    // Read as 64 bits so that the range check comes before the narrowing: 3000000000 is refused
    // and not wrapped into a negative int.
    auto value = it->get<std::int64_t>();
    if (value < INT32_MIN || value > INT32_MAX) return Fail(ErrorKind::kInvalid, "status: out of range");
    r.status = static_cast<int>(value);
  }
  if (auto it = body.find("users"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(ErrorKind::kInvalid, "users: expected a list");
    for (const auto& u : *it) {
      if (!u.is_string()) return Fail(ErrorKind::kInvalid, "users: expected texts");
      r.users.push_back(u.get<std::string>());
    }
  }
  return r;
}

// Key and status come from the typed fields, so a body without them still gives "" and 0. The
// others are taken from raw as they were sent, and a further member is kept only once its name is
// in this list.
Json CallbackDetails(const OnlyOfficeCallbackRequest& r) {
  Json j{{"key", r.key}, {"status", r.status}};
  for (const char* name : {"url", "changesurl", "history", "users", "actions", "lastsave", "notmodified",
                           "forcesavetype", "userdata"}) {
    auto it = r.raw.find(name);
    if (it != r.raw.end()) util::PutOmitEmpty(j, name, *it);
  }
  return j;
}

}  // namespace korvane::contract
