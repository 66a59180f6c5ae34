#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/handler/endpoint.hpp"
#include "internal/router/engine.hpp"

// Rows written with the endpoint helper, served in-process: inputs are bound in order and the first
// refusal answers before anything later runs; the service's result and error take the row's answer shape.
namespace korvane {
namespace {

using handler::Context;
using handler::Routes;
using router::HttpContext;

struct Item {
  std::string name;
};
void from_json(const Json& j, Item& item) { item.name = j.at("name").get<std::string>(); }
void to_json(Json& j, const Item& item) { j = Json{{"name", item.name}}; }

// An answer with no tree form, written straight to text.
struct Card {
  std::string title;
};
void Write(util::JsonText& w, const Card& card) { w.BeginObject().Key("title").String(card.title).EndObject(); }

// Admits only requests carrying "x-admin"; the helper asks it for the administrator guard.
class FakeAccess final : public router::AccessMiddleware {
 public:
  router::HandlerFunc RequireAuth() const override { return [](HttpContext& c) { c.Next(); }; }
  router::HandlerFunc RequirePermissions(std::vector<std::string>) const override { return RequireAdmin(); }
  router::HandlerFunc RequireAdmin() const override {
    return [](HttpContext& c) {
      if (!c.Header("x-admin").empty()) return c.Next();
      util::RespondError(c, 403, "forbidden");
      c.Abort();
    };
  }
};

constexpr const char* kId = "11111111-2222-4333-8444-555555555555";
constexpr const char* kMissing = "99999999-2222-4333-8444-555555555555";

class Endpoint : public ::testing::Test {
 protected:
  Endpoint() {
    Routes r(engine_.Root().Group("/items"), &access_);
    auto* calls = &calls_;
    r.POST("", "Items::Create").Admin().Body<Item>().Created([calls](const Context&, const Item& item) {
      calls->push_back("create " + item.name);
      return Result<Item>(item);
    });
    r.PUT("/:id", "Items::Update").Id().Body<Item>("invalid request body").BodyLimit(64).Data(
        [calls](const Context&, const Uuid& id, const Item& item) {
          calls->push_back("update " + id.ToString() + " " + item.name);
          if (item.name == "fail") return Result<std::optional<Item>>(Fail(ErrorKind::kNotFound, "record not found"));
          if (item.name == "gone") return Result<std::optional<Item>>(std::nullopt);
          return Result<std::optional<Item>>(item);
        });
    r.DELETE("/:item_id/parts/:part_id", "Items::DeletePart").Id("item_id").Id("part_id", "invalid part").Message(
        "deleted", [calls](const Context&, const Uuid&, const Uuid&) {
          calls->push_back("delete");
          return Status();
        });
    r.GET("/:id", "Items::Get").Id().Fails(ErrorKind::kNotFound, 404, "item not found").Data(
        [calls](const Context&, const Uuid& id) -> Result<Item> {
          calls->push_back("get");
          if (id.ToString() == kMissing) return Fail(NotFound());
          return Fail("connection lost");
        });
    r.POST("/cards", "Items::CreateCard").Created([calls](const Context&) {
      calls->push_back("card");
      return Result<Card>(Card{"a\"b"});
    });
    auto even = [](HttpContext& c) -> std::optional<int> {
      int n = std::stoi(c.Query("n").value_or("0"));
      if (n % 2 != 0) {
        util::RespondError(c, 400, "invalid query parameters");
        return std::nullopt;
      }
      return n;
    };
    r.GET("/even", "Items::Even").From(even).Plain([calls](const Context&, int n) {
      calls->push_back("even");
      return Result<Json>(Json{{"n", n}});
    });
  }

  std::pair<int, std::string> Serve(std::string method, std::string target, std::string body = "",
                                    bool admin = false) {
    router::HttpRequest request;
    request.method = std::move(method);
    auto q = target.find('?');
    request.raw_path = target.substr(0, q);
    if (q != std::string::npos) request.raw_query = target.substr(q + 1);
    request.body = std::move(body);
    if (admin) request.headers.Add("x-admin", "1");
    router::HttpResponse response;
    engine_.Serve(request, response);
    return {response.status, response.body};
  }

  FakeAccess access_;
  router::Engine engine_;
  std::vector<std::string> calls_;
};


TEST_F(Endpoint, AnswersInTheRowsShapeAndRefusesBeforeTheService) {
  const std::string item = std::string("/items/") + kId;
  struct Case {
    const char* what;
    std::string method, target, body;
    bool admin;
    int status;
    std::string answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"created", "POST", "/items", R"({"name":"a"})", true, 201,
       R"({"success":true,"data":{"name":"a"},"errors":null})", {"create a"}},
      {"written as text", "POST", "/items/cards", "", false, 201,
       R"({"success":true,"data":{"title":"a\"b"},"errors":null})", {"card"}},
      {"guard before the body", "POST", "/items", "not json", false, 403,
       R"({"error":"forbidden","message":"","code":403})", {}},
      {"undecodable body", "POST", "/items", R"({"name":5})", true, 400,
       R"({"error":"invalid body","message":"","code":400})", {}},
      {"path id before the body", "PUT", "/items/nope", "not json", false, 400,
       R"({"error":"invalid id","message":"","code":400})", {}},
      {"the row's own body text", "PUT", item, "{", false, 400,
       R"({"error":"invalid request body","message":"","code":400})", {}},
      {"over the row's limit", "PUT", item, R"({"name":")" + std::string(80, 'x') + R"("})", false, 413,
       R"({"error":"request body too large","message":"","code":413})", {}},
      {"updated", "PUT", item, R"({"name":"b"})", false, 200, R"({"success":true,"data":{"name":"b"},"errors":null})",
       {std::string("update ") + kId + " b"}},
      {"absent optional is null", "PUT", item, R"({"name":"gone"})", false, 200,
       R"({"success":true,"data":null,"errors":null})", {std::string("update ") + kId + " gone"}},
      {"service error", "PUT", item, R"({"name":"fail"})", false, 500,
       R"({"error":"record not found","message":"","code":500})", {std::string("update ") + kId + " fail"}},
      {"second id named", "DELETE", item + "/parts/x", "", false, 400,
       R"({"error":"invalid part","message":"","code":400})", {}},
      {"first id named", "DELETE", "/items/x/parts/x", "", false, 400,
       R"({"error":"invalid item_id","message":"","code":400})", {}},
      {"message", "DELETE", item + "/parts/" + kId, "", false, 200, R"({"message":"deleted"})", {"delete"}},
      {"own binder refuses", "GET", "/items/even?n=3", "", false, 400,
       R"({"error":"invalid query parameters","message":"","code":400})", {}},
      {"plain", "GET", "/items/even?n=4", "", false, 200, R"({"n":4})", {"even"}},
      {"listed error kind", "GET", std::string("/items/") + kMissing, "", false, 404,
       R"({"error":"item not found","message":"","code":404})", {"get"}},
      {"other error kinds stay 500", "GET", item, "", false, 500,
       R"({"error":"connection lost","message":"","code":500})", {"get"}},
  };
  for (const auto& c : cases) {
    calls_.clear();
    auto [status, answer] = Serve(c.method, c.target, c.body, c.admin);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_EQ(calls_, c.calls) << c.what;
  }
}

TEST(EndpointDeathTest, ARowWithoutAnAnswerStopsTheStart) {
  router::Engine engine;
  EXPECT_DEATH((void)Routes(engine.Root(), nullptr).GET("/x/:id", "X::Get").Id(),
               "GET /x/:id \\(X::Get\\) declared without an answer");
}

}  // namespace
}  // namespace korvane
