/*
 * Registers routes on an engine, renders the API document from the descriptions they leave behind
 * and checks the resulting JSON. No handler runs: the first test adds four routes, requires that
 * none lacks a description and then looks at their operations one by one. The second adds a route
 * directly to a group and expects the router's initialisation to end the process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/contract/response.hpp"
#include "internal/handler/endpoint.hpp"
#include "internal/router/openapi.hpp"
#include "internal/router/router.hpp"

// The API document as the rows tell it: what a row's guards, binders and answer put into its operation,
// and the start refusing a route that no row described.
namespace korvane {
namespace {

using handler::Context;
using handler::Routes;
using router::HttpContext;

struct Note {
  std::string text;
  std::optional<Uuid> author;
};
// Does not read the author. The schema in the document follows Describe below, not these two
// conversions, which is why the test still finds an author there.
[[maybe_unused]] void from_json(const Json& j, Note& n) { n.text = j.at("text").get<std::string>(); }
[[maybe_unused]] void to_json(Json& j, const Note& n) { j = Json{{"text", n.text}}; }
// Both fields appear among the schema's properties, but only one added with Required enters its
// "required" list: the test expects just "text".
[[maybe_unused]] schema::Object Describe(schema::Of<Note>) {
  return schema::Object().Required<std::string>("text").Optional<std::optional<Uuid>>("author");
}

// Lets each request through and ignores the permission list. The marks for sign-in, admin and
// permissions must therefore come from how a route is declared, not from what a guard does.
class Open final : public router::AccessMiddleware {
 public:
  router::HandlerFunc RequireAuth() const override { return [](HttpContext& c) { c.Next(); }; }
  router::HandlerFunc RequirePermissions(std::vector<std::string>) const override { return RequireAuth(); }
  router::HandlerFunc RequireAdmin() const override { return RequireAuth(); }
};

// An unknown path or method gives an empty object, so a missing operation shows up as failed
// expectations and not as an exception. "paths" itself must exist, since operator[] on a const
// Json cannot add it.
Json Operation(const Json& doc, const std::string& path, const std::string& method) {
  return doc["paths"].value(path, Json::object()).value(method, Json::object());
}

TEST(ApiDocument, EachOperationIsToldByItsRow) {
  Open access;
  router::Engine engine;
  Routes notes(engine.Root().Group("/api/v1/notes").SignedIn(), &access);
  notes.PUT("/:id", "Notes::Update").Admin().Id().Body<Note>().Fails(ErrorKind::kNotFound, 404, "note not found").Data(
      [](const Context&, const Uuid&, const Note& n) { return Result<Note>(n); });
  notes.GET("", "Notes::List").Permissions({"note.read"}).Page(handler::endpoint::kPagesStrictUnbounded).Plain(
      [](const Context&, const handler::endpoint::PageQuery&) { return Result<std::vector<Note>>(std::vector<Note>{}); });
  Routes open(engine.Root().Group("/api/v1/open"), &access);
  open.POST("/hook/:key", "Open::Hook")
      .From([](HttpContext& c) { return std::optional<std::string>(c.Param("key")); },
            handler::endpoint::ReadsPathText("key") + handler::endpoint::EditorRefuses(400, "bad key"))
      .EditorReply([](const Context&, const std::string&) { return Result<contract::EditorAnswer>(contract::EditorAnswer{}); });
  // This group is not signed in, so the 401 expected below can only come from AnswersAs; the hook
  // in the same group must have none.
  open.POST("/signin", "Open::SignIn").AnswersAs(constants::Answerer::kSignIn).Message("welcome", [](const Context&) {
    return Status();
  });

  // The same condition that stops the start in the death test below: every route has to have been
  // described by its row.
  EXPECT_TRUE(engine.Undescribed().empty());
  Json doc = router::OpenApiDocument(engine.Docs(), "test");

  // The route's ":id" is written "{id}" in the document, and the method is in lower case.
  Json update = Operation(doc, "/api/v1/notes/{id}", "put");
  EXPECT_EQ(update["tags"], Json::array({"notes"}));
  EXPECT_EQ(update["x-signed-in"], true);
  EXPECT_EQ(update["x-admin"], true);
  EXPECT_EQ(update["security"][0].contains("bearerAuth"), true);
  EXPECT_EQ(update["parameters"][0], (Json{{"name", "id"}, {"in", "path"}, {"required", true},
                                          {"schema", {{"type", "string"}, {"format", "uuid"}}}}));
  EXPECT_EQ(update["requestBody"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/Note");
  const Json& answers = update["responses"];
  // The row itself names only the 404. The other statuses have to follow from its remaining parts,
  // such as 413 from having a body.
  for (const char* status : {"200", "400", "401", "403", "404", "413", "500", "503"})
    EXPECT_TRUE(answers.contains(status)) << status;
  // Data wraps the result, so the note's schema sits under "data". The list route uses Plain, and
  // there the answer is the array itself.
  EXPECT_EQ(answers["200"]["content"]["application/json"]["schema"]["properties"]["data"]["$ref"],
            "#/components/schemas/Note");
  // A service error is the error shape; a fault the envelope with code "900": either may answer 500.
  EXPECT_EQ(answers["500"]["content"]["application/json"]["schema"]["anyOf"].size(), 2u);
  EXPECT_EQ(doc["components"]["schemas"]["Note"]["required"], Json::array({"text"}));
  EXPECT_EQ(doc["components"]["schemas"]["Note"]["properties"]["author"]["format"], "uuid");

  Json list = Operation(doc, "/api/v1/notes", "get");
  EXPECT_EQ(list["x-permissions"], Json::array({"note.read"}));
  EXPECT_EQ(list["x-admin"], false);
  std::vector<std::string> params;
  for (const auto& p : list["parameters"]) params.push_back(p["in"].get<std::string>() + ":" + p["name"].get<std::string>());
  // Compared as a sequence, so page has to come before limit and no other parameter may appear.
  EXPECT_EQ(params, (std::vector<std::string>{"query:page", "query:limit"}));
  EXPECT_EQ(list["responses"]["200"]["content"]["application/json"]["schema"]["items"]["$ref"],
            "#/components/schemas/Note");
  EXPECT_FALSE(list["responses"].contains("413")) << "a route without a body refuses none for its size";

  Json hook = Operation(doc, "/api/v1/open/hook/{key}", "post");
  EXPECT_EQ(hook["x-signed-in"], false);
  // In OpenAPI an empty security list says that the operation needs no credentials, even where the
  // document sets a default.
  EXPECT_EQ(hook["security"], Json::array());
  EXPECT_EQ(hook["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/EditorAnswer");
  // The refusal given to EditorRefuses must use the editor's answer shape, the same as the 200,
  // and not the usual error shape.
  EXPECT_EQ(hook["responses"]["400"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/EditorAnswer");
  EXPECT_FALSE(hook["responses"].contains("401"));

  Json signin = Operation(doc, "/api/v1/open/signin", "post");
  EXPECT_TRUE(signin["responses"].contains("401")) << "the sign-in answers a refused credential with 401";
  EXPECT_EQ(signin["responses"]["200"]["content"]["application/json"]["schema"]["properties"]["message"]["const"],
            "welcome");
}

// The suffix DeathTest makes GoogleTest run this suite before the others, ahead of any threads
// they might start.
TEST(ApiDocumentDeathTest, ARouteNoRowDescribedStopsTheStart) {
  // Added straight to the group without a Routes object, so nothing describes it.
  router::Router router(nullptr, {[](const router::ApiGroups& groups) {
                          groups.root.GET("/bare", [](HttpContext& c) { c.Status(204); });
                        }});
  // EXPECT_DEATH runs the statement in a child process and matches the text against its standard
  // error, so the suite itself lives on.
  EXPECT_DEATH(router.Init(), "route GET /bare has no description for the API document");
}

}  // namespace
}  // namespace korvane
