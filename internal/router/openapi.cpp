/*
 * Builds one OpenAPI JSON document from the route table's RouteDoc rows. Each row becomes an
 * operation, filed under its templated path and lower-case method, with its parameters, body and
 * answers. The statuses in kCommon and the fault answer are then merged in, mostly as references
 * to shared responses written once at the end. One schema registry serves the whole run, so its
 * components are read last, after every route and shared response has asked for its schemas.
 */
#include "internal/router/openapi.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "internal/contract/response.hpp"

namespace korvane::router {

namespace {

// The closing slash matters: "/api/v1" alone does not match and falls under "service".
constexpr std::string_view kApiPrefix = "/api/v1/";

// "/letters/:id/cta" → "/letters/{id}/cta", with the parameters' names in order.
std::string TemplatePath(std::string_view path, std::vector<std::string>& names) {
  std::string out;
  std::size_t at = 0;
  while (at < path.size()) {
    // Each segment keeps its leading slash, so the search starts one past it. For
    // "/letters/:id/cta" the segments are "/letters" (at 0), "/:id" (at 8) and "/cta" (at 12).
    std::size_t slash = path.find('/', at + 1);
    std::string_view segment = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // Index 0 is the slash, so a parameter's colon is at index 1. The size check lets a lone "/"
    // (the root or a trailing slash) be copied as it is.
    if (segment.size() > 1 && segment[1] == ':') {
      std::string name(segment.substr(2));
      out += "/{" + name + "}";
      names.push_back(std::move(name));
    } else {
      out += segment;
    }
    if (slash == std::string_view::npos) break;
    at = slash;
  }
  return out;
}

// Each run of other characters becomes one underscore, and none is put at the start:
// "Letters::Get" gives "Letters_Get". The cast is needed because isalnum is undefined for negative
// char values.
std::string OperationId(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') out += c;
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  return out;
}

// Answers every route can give before or around its own: a malformed request or head, a slow body, a
// body over the route's limit, a full queue, a fault.
struct Common {
  int status;
  // The key under components/responses that the routes' references point to; it must be unique and
  // differ from "Fault", which is added to the same object.
  std::string_view name;
  std::string_view note;
  bool body_routes_only = false;
};
// A status may stand here only once: a second entry would find the first one's reference in the
// route's responses and fail reading a description from it.
constexpr Common kCommon[] = {
    {400, "Malformed", "the request's bytes are no HTTP request the server accepts"},
    {408, "TooSlow", "the request's body came too slowly"},
    {413, "TooLarge", "the body is over the route's limit (refused before it is read)", true},
    {414, "UriTooLong", "the request target is too long"},
    {431, "HeadTooLarge", "the request's head is too large"},
    {505, "VersionNotSupported", "the request's HTTP version is not supported"},
    {503, "Unavailable", "the server is busy, or the database cannot answer"},
};

Json ErrorContent(schema::Registry& r) {
  return {{"application/json", {{"schema", r.Schema<contract::ErrorResponse>()}}}};
}

}  // namespace

// "/api/v1/letters/:id" gives "letters"; with no further slash the whole remainder is the group.
std::string RouteGroup(std::string_view path) {
  if (!path.starts_with(kApiPrefix)) return "service";
  path.remove_prefix(kApiPrefix.size());
  return std::string(path.substr(0, path.find('/')));
}

Json OpenApiDocument(const std::vector<RouteDoc>& routes, std::string_view version) {
  schema::Registry registry;
  Json paths = Json::object();
  std::set<std::string> tags;
  std::set<std::string> operation_ids;
  for (const auto& route : routes) {
    std::vector<std::string> names;
    std::string path = TemplatePath(route.path, names);
    std::string tag = RouteGroup(route.path);
    tags.insert(tag);

    Json op = Json::object();
    op["tags"] = Json::array({tag});
    op["summary"] = route.summary.empty() ? route.name : route.summary;
    std::string id = OperationId(route.name);
    // Operation ids must be unique in a document. The first route of a name keeps the plain id,
    // the next gets "_2", then "_3", so the order of the rows decides the numbers.
    for (int n = 2; !operation_ids.insert(id).second; ++n) id = OperationId(route.name) + "_" + std::to_string(n);
    op["operationId"] = id;
    // The admin flag is told only for signed-in routes; without signed_in the text says public.
    std::string who = !route.signed_in ? "Public: no sign-in."
                      : route.admin    ? "Needs sign-in as an administrator (role admin or superadmin)."
                                       : "Needs sign-in.";
    if (!route.permissions.empty()) {
      who += " Needs the permissions:";
      for (const auto& p : route.permissions) who += " " + p;
      who += ".";
    }
    op["description"] = who;
    op["x-signed-in"] = route.signed_in;
    op["x-admin"] = route.admin;
    if (!route.permissions.empty()) op["x-permissions"] = route.permissions;
    // The name must match the key under securitySchemes below. An empty array states that no
    // credentials are needed.
    op["security"] = route.signed_in ? Json::array({Json{{"bearerAuth", Json::array()}}}) : Json::array();

    Json params = Json::array();
    // Path parameters come from the pattern, so each placeholder is listed, as a required string
    // unless the row declares a schema for it. One declared but absent from the pattern is left
    // out.
    for (const auto& name : names) {
      Json p{{"name", name}, {"in", "path"}, {"required", true}};
      p["schema"] = Json{{"type", "string"}};
      for (const auto& given : route.params)
        if (given.in == "path" && given.name == name) {
          p["schema"] = given.schema(registry);
          if (!given.note.empty()) p["description"] = given.note;
        }
      params.push_back(std::move(p));
    }
    for (const auto& given : route.params) {
      if (given.in == "path") continue;
      Json p{{"name", given.name}, {"in", given.in}, {"required", given.required}, {"schema", given.schema(registry)}};
      if (!given.note.empty()) p["description"] = given.note;
      params.push_back(std::move(p));
    }
    if (!params.empty()) op["parameters"] = std::move(params);
    if (route.body)
      op["requestBody"] = {{"required", true},
                           {"content", {{route.body->content_type, {{"schema", route.body->schema(registry)}}}}}};

    // The route's own answers by status; several shapes under one status are any of them.
    std::map<int, std::vector<const RouteDoc::Answer*>> by_status;
    // The map puts the statuses in ascending order and keeps answers of one status in the order
    // they were added.
    for (const auto& a : route.answers) by_status[a.status].push_back(&a);
    Json responses = Json::object();
    for (const auto& [status, answers] : by_status) {
      std::vector<std::string> notes;
      std::map<std::string, Json> schemas;  // by content type: the distinct schemas
      for (const auto* a : answers) {
        if (std::find(notes.begin(), notes.end(), a->note) == notes.end()) notes.push_back(a->note);
        Json& list = schemas[a->content_type];
        if (list.is_null()) list = Json::array();
        // An answer without a schema is described as a plain string.
        Json one = a->schema ? a->schema(registry) : Json{{"type", "string"}};
        // Equal schemas are kept once, so two 400 answers with the same record but different notes
        // give one schema and a joined description; only differing schemas lead to anyOf.
        if (std::find(list.begin(), list.end(), one) == list.end()) list.push_back(std::move(one));
      }
      std::string description;
      for (const auto& n : notes) description += (description.empty() ? "" : "; ") + n;
      Json content = Json::object();
      for (auto& [type, list] : schemas)
        content[type] = {{"schema", list.size() == 1 ? list[0] : Json{{"anyOf", list}}}};
      responses[std::to_string(status)] = {{"description", description}, {"content", std::move(content)}};
    }
    // Runs after the route's own answers are in, so those are kept and a common one only fills a
    // gap or adds its note.
    for (const auto& common : kCommon) {
      if (common.body_routes_only && !route.body) continue;
      std::string key = std::to_string(common.status);
      if (!responses.contains(key)) {
        responses[key] = {{"$ref", "#/components/responses/" + std::string(common.name)}};
      } else {
        // The route gives this status itself too: its answer and the common one share the error shape.
        std::string d = responses[key]["description"].get<std::string>();
        responses[key]["description"] = d + "; " + std::string(common.note);
      }
    }
    // A fault is the envelope with code "900"; a service error is the error shape.
    Json fault = registry.Schema<contract::Response>();
    if (!responses.contains("500")) {
      responses["500"] = {{"$ref", "#/components/responses/Fault"}};
    } else {
      Json& schema = responses["500"]["content"]["application/json"]["schema"];
      // The old schema is copied into the new array before the assignment replaces it through the
      // same reference.
      schema = Json{{"anyOf", Json::array({schema, fault})}};
    }
    std::string method;
    for (char c : route.method) method += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    op["responses"] = std::move(responses);
    // Methods of one path share an entry: GET and DELETE on "/letters/:id" both land under
    // "/letters/{id}". A later row with the same path and method replaces the earlier one.
    paths[path][method] = std::move(op);
  }

  Json common_responses = Json::object();
  for (const auto& common : kCommon)
    common_responses[std::string(common.name)] = {{"description", std::string(common.note)}, {"content", ErrorContent(registry)}};
  // The key "Fault" is fixed by the reference that routes without a 500 of their own use.
  common_responses["Fault"] = {
      {"description", "a fault: the envelope with error code \"900\""},
      {"content", {{"application/json", {{"schema", registry.Schema<contract::Response>()}}}}}};

  Json tag_list = Json::array();
  for (const auto& t : tags) tag_list.push_back({{"name", t}, {"description", "The routes of " + t + "."}});

  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", "Korvane API"},
                 {"version", std::string(version)},
                 {"description", "Every route of the server, generated from the route table at start."},
                 {"license", {{"name", "Proprietary"}, {"identifier", "LicenseRef-Proprietary"}}}};
  doc["servers"] = Json::array({Json{{"url", "/"}}});
  doc["tags"] = std::move(tag_list);
  doc["paths"] = std::move(paths);
  // Must stay after the last use of the registry above, or schemas first asked for there would be
  // missing from the components.
  Json schemas = registry.components();
  doc["components"] = {{"schemas", std::move(schemas)},
                       {"responses", std::move(common_responses)},
                       {"securitySchemes",
                        {{"bearerAuth", {{"type", "http"}, {"scheme", "bearer"}, {"bearerFormat", "JWT"}}}}}};
  return doc;
}

}  // namespace korvane::router
