/*
 * Pins the status, the exact body text and the service calls that routes built with
 * handler::Routes produce. Small routes are registered on a router::Engine, and hand-built
 * requests go through Engine::Serve. Most handlers append to a call log that is cleared before
 * each case, so an empty expected log shows that a refusal came before the handler ran. The paging
 * rules are checked by calling ReadPage directly, and a death test covers a route left without an
 * answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/contract/onlyoffice.hpp"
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
// A missing name or one that is not a string makes the conversion fail, which is how {"name":5}
// ends as a 400 "invalid body" with the service never called.
void from_json(const Json& j, Item& item) { item.name = j.at("name").get<std::string>(); }
void to_json(Json& j, const Item& item) { j = Json{{"name", item.name}}; }
// The schema is found by overload on the tag type, so each type used in a row has its own Describe
// next to its JSON functions; the two must name the same fields.
[[maybe_unused]] schema::Object Describe(schema::Of<Item>) { return schema::Object().Required<std::string>("name"); }

// An answer with no tree form, written straight to text.
struct Card {
  std::string title;
};
// String escapes the title as it writes it, so the a"b returned by the cards row comes out as
// "a\"b" in the answer.
void Write(util::JsonText& w, const Card& card) { w.BeginObject().Key("title").String(card.title).EndObject(); }
[[maybe_unused]] schema::Object Describe(schema::Of<Card>) { return schema::Object().Required<std::string>("title"); }

// Answer of the upload row: the number of content bytes that reached the handler.
struct Size {
  std::size_t size;
};
[[maybe_unused]] void to_json(Json& j, const Size& s) { j = Json{{"size", s.size}}; }
[[maybe_unused]] schema::Object Describe(schema::Of<Size>) { return schema::Object().Required<std::size_t>("size"); }

// Answer of the row that uses Plain, where the object is the whole body, without the success, data
// and errors envelope.
struct Even {
  int n;
};
[[maybe_unused]] void to_json(Json& j, const Even& e) { j = Json{{"n", e.n}}; }
[[maybe_unused]] schema::Object Describe(schema::Of<Even>) { return schema::Object().Required<int>("n"); }

// Admits only requests carrying "x-admin"; the helper asks it for the administrator guard.
class FakeAccess final : public router::AccessMiddleware {
 public:
  router::HandlerFunc RequireAuth() const override { return [](HttpContext& c) { c.Next(); }; }
  // The permission list is ignored: a permission guard here admits the same requests as the
  // administrator guard.
  router::HandlerFunc RequirePermissions(std::vector<std::string>) const override { return RequireAdmin(); }
  router::HandlerFunc RequireAdmin() const override {
    return [](HttpContext& c) {
      if (!c.Header("x-admin").empty()) return c.Next();
      router::RespondError(c, 403, "forbidden");
      // The 403 is written first and the chain then stopped. The case "guard before the body"
      // sends text that is not JSON and still expects 403, so the body must not be decoded ahead
      // of the guard.
      c.Abort();
    };
  }
};

// Both are well-formed ids, so both pass the path check; the Get handler reports kMissing as not
// found and fails for another reason on the rest.
constexpr const char* kId = "11111111-2222-4333-8444-555555555555";
constexpr const char* kMissing = "99999999-2222-4333-8444-555555555555";

// Registers the rows once per test and serves requests against them. The rows live on in engine_
// after the local Routes object is gone, while the handlers keep a plain pointer to calls_.
class Endpoint : public ::testing::Test {
 protected:
  Endpoint() {
    Routes r(engine_.Root().Group("/items"), &access_);
    auto* calls = &calls_;
    // Created answers 201 with the item in the envelope. Admin comes ahead of Body, so the guard
    // decides before any decoding.
    r.POST("", "Items::Create").Admin().Body<Item>().Created([calls](const Context&, const Item& item) {
      calls->push_back("create " + item.name);
      return Result<Item>(item);
    });
    // Inputs are bound in the order they are chained, so a bad id is answered before a bad body.
    // The text given to Body replaces the default "invalid body". BodyLimit counts the whole body:
    // the oversized case sends 9 + 80 + 2 = 91 bytes against 64 and gets 413.
    r.PUT("/:id", "Items::Update").Id().Body<Item>("invalid request body").BodyLimit(64).Data(
        [calls](const Context&, const Uuid& id, const Item& item) {
          calls->push_back("update " + id.ToString() + " " + item.name);
          // This row lists no error kinds with Fails, so even kNotFound is answered as 500 with
          // the error's own text.
          if (item.name == "fail") return Result<std::optional<Item>>(Fail(ErrorKind::kNotFound, "record not found"));
          // An empty optional is a success, answered 200 with "data":null, and not an error.
          if (item.name == "gone") return Result<std::optional<Item>>(std::nullopt);
          return Result<std::optional<Item>>(item);
        });
    // A named id without its own text is refused as "invalid item_id", while the second uses the
    // text given here. With both ids bad the first one answers.
    r.DELETE("/:item_id/parts/:part_id", "Items::DeletePart").Id("item_id").Id("part_id", "invalid part").Message(
        "deleted", [calls](const Context&, const Uuid&, const Uuid&) {
          calls->push_back("delete");
          return Status();
        });
    // Fails maps one error kind to a status and replaces its text. A kind that is not listed, such
    // as the plain "connection lost" below, stays 500 and keeps its own text.
    r.GET("/:id", "Items::Get").Id().Fails(ErrorKind::kNotFound, 404, "item not found").Data(
        [calls](const Context&, const Uuid& id) -> Result<Item> {
          calls->push_back("get");
          if (id.ToString() == kMissing) return Fail(NotFound());
          return Fail("connection lost");
        });
    // The row has no inputs, so the handler receives the context alone.
    r.POST("/cards", "Items::CreateCard").Created([calls](const Context&) {
      calls->push_back("card");
      return Result<Card>(Card{"a\"b"});
    });
    // A binder returns the value for the handler, or nullopt once it has written the refusal
    // itself. An absent n counts as 0, which is even and therefore accepted.
    auto even = [](HttpContext& c) -> std::optional<int> {
      int n = std::stoi(c.Query("n").value_or("0"));
      if (n % 2 != 0) {
        router::RespondError(c, 400, "invalid query parameters");
        return std::nullopt;
      }
      return n;
    };
    // The path also fits GET /:id, so the fixed segment has to win; otherwise "even" would be
    // refused as an invalid id. The second argument of From only states what the binder reads and
    // how it may refuse, since the binder writes the answer.
    r.GET("/even", "Items::Even")
        .From(even, handler::endpoint::ReadsQueryParam<int>("n") + handler::endpoint::Refuses(400, "odd"))
        .Plain([calls](const Context&, int n) {
          calls->push_back("even");
          return Result<Even>(Even{n});
        });
  }

  // Runs one request through the engine and returns status and body. The target is split at the
  // first question mark: "/items/even?n=3" gives the path "/items/even" and the query "n=3". With
  // no question mark the whole target is the path and the query stays empty.
  std::pair<int, std::string> Serve(std::string method, std::string target, std::string body = "",
                                    bool admin = false) {
    router::HttpRequest request;
    request.method = std::move(method);
    auto q = target.find('?');
    request.raw_path = target.substr(0, q);
    if (q != std::string::npos) request.raw_query = target.substr(q + 1);
    request.body = std::move(body);
    // FakeAccess only asks whether the header is non-empty, so the value itself does not matter.
    if (admin) request.headers.Add("x-admin", "1");
    router::HttpResponse response;
    engine_.Serve(request, response);
    return {response.status, response.body};
  }

  // Routes is given the address of this member, so it belongs to the fixture and not to the
  // constructor.
  FakeAccess access_;
  router::Engine engine_;
  std::vector<std::string> calls_;
};


TEST_F(Endpoint, AnswersInTheRowsShapeAndRefusesBeforeTheService) {
  const std::string item = std::string("/items/") + kId;
  // One request with everything it must produce. The calls are compared whole, so a handler that
  // runs twice, or runs after a refusal, fails the case even when the answer is right.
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
    // All cases share one engine and one log, so what the previous case recorded has to go first.
    calls_.clear();
    auto [status, answer] = Serve(c.method, c.target, c.body, c.admin);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_EQ(calls_, c.calls) << c.what;
  }
}

// Each paged list's rule for page and limit, one row per rule that tells the policies apart.
TEST(Paging, EachPolicyReadsPageAndLimitByItsOwnRule) {
  using handler::endpoint::PagePolicy;
  namespace e = handler::endpoint;
  using Text = std::optional<std::string>;
  constexpr std::int64_t kRefused = -999;  // stands for "the request is refused"
  // The policies differ in how they treat an absent value (nullopt), an empty one and one that is
  // no integer. With kPagesRaw an absent page is 1 but an empty one is 0; with
  // kPagesStrictUnbounded both are 1. A number too large for 64 bits counts as no integer, so
  // 99999999999999999999 falls back to the limit 10.
  struct Case {
    const char* policy_name;
    // Held by reference, so a row must name a policy object that outlives the table, as the
    // constants used here do.
    const PagePolicy& policy;
    Text page, limit;
    std::int64_t want_page, want_limit;
  } cases[] = {
      // the user list: no integer keeps the default; out of range is left for the validator
      {"validated later", e::kPagesValidatedLater, std::nullopt, std::nullopt, 1, 10},
      {"validated later", e::kPagesValidatedLater, "abc", "", 1, 10},
      {"validated later", e::kPagesValidatedLater, "0", "101", 0, 101},
      {"validated later", e::kPagesValidatedLater, "-3", "99999999999999999999", -3, 10},
      // the incoming letters: never refused, not positive is the default, limit at most 100
      {"clamped", e::kPagesClamped, "abc", "", 1, 10},
      {"clamped", e::kPagesClamped, "0", "500", 1, 100},
      {"clamped", e::kPagesClamped, "+3", "-1", 3, 10},
      // the outgoing letters: no integer refuses, empty is absent, not positive is the default, unbounded
      {"strict unbounded", e::kPagesStrictUnbounded, "", "", 1, 10},
      {"strict unbounded", e::kPagesStrictUnbounded, "3", "0", 3, 10},
      {"strict unbounded", e::kPagesStrictUnbounded, "-2", "1000", 1, 1000},
      {"strict unbounded", e::kPagesStrictUnbounded, "1", "ten", kRefused, kRefused},
      // the departments: no integer refuses; absent is 0 and kept, as is what is given
      {"strict, normalised later", e::kPagesStrictNormalisedLater, std::nullopt, "", 0, 0},
      {"strict, normalised later", e::kPagesStrictNormalisedLater, "0", "1000", 0, 1000},
      {"strict, normalised later", e::kPagesStrictNormalisedLater, "1.5", "10", kRefused, kRefused},
      // the approval flows: what is not an integer, the empty value included, is 0; no bound at all
      {"raw", e::kPagesRaw, std::nullopt, std::nullopt, 1, 10},
      {"raw", e::kPagesRaw, "", "abc", 0, 0},
      {"raw", e::kPagesRaw, "-1", "-5", -1, -5},
      // the mention list: a size only, 50 unless 1..100 is given, above 100 is 100
      {"mention size", e::kMentionSize, "7", std::nullopt, 1, 50},
      {"mention size", e::kMentionSize, std::nullopt, "0", 1, 50},
      {"mention size", e::kMentionSize, std::nullopt, "x", 1, 50},
      {"mention size", e::kMentionSize, std::nullopt, "250", 1, 100},
  };
  for (const auto& c : cases) {
    // Adds the policy and both inputs to each failure reported in this pass of the loop.
    SCOPED_TRACE(fmt::format("{}: page {} limit {}", c.policy_name, c.page.value_or("(absent)"),
                             c.limit.value_or("(absent)")));
    // A policy that does not read a page is given none, so the mention row with page "7" still
    // yields page 1.
    auto got = e::ReadPage(c.policy, c.policy.reads_page ? c.page : std::nullopt, c.limit);
    // Refused rows carry the marker in both columns, so looking at the page is enough. There is no
    // value to compare after a refusal, hence the continue.
    if (c.want_page == kRefused) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->page, c.want_page);
    EXPECT_EQ(got->limit, c.want_limit);
  }
}

// The binders for the caller and an upload, the editor's answer and a row's own error shape, served
// in-process like the rows above.
TEST(EndpointBinders, CallerUploadEditorAndErrorShapes) {
  router::Engine engine;
  std::vector<std::string> calls;
  auto* log = &calls;
  // The group's middleware plays the part of authentication: a non-empty x-user header becomes the
  // caller's id in the context. The access argument is null because no row here asks for a guard.
  Routes r(engine.Root().Group("/x", {[](HttpContext& c) {
                                if (auto user = c.Header("x-user"); !user.empty())
                                  c.SetValue(appcontext::kUserID, std::string(user));
                                // Called with or without a user, so that a request without a
                                // caller reaches the row and is refused by the row's own Caller
                                // binder.
                                c.Next();
                              }}),
           nullptr);
  // The caller is bound before the file, so a request without one gets 401 whatever it uploads.
  // The limit is on the file's content, not on the whole multipart body: "hi" passes, and the nine
  // bytes of "123456789" get 413.
  r.POST("/upload", "X::Upload").Caller().Upload(8).Data(
      [log](const Context&, const Uuid& user, const handler::endpoint::UploadedFile& file) {
        // Logging the content type shows what the handler really receives: a type holding a
        // control byte arrives as application/octet-stream.
        log->push_back(user.ToString() + " " + file.filename + " " + file.content_type + " " + std::string(file.content));
        return Result<Size>(Size{file.content.size()});
      });
  // The arguments replace the default refusal, 401 "Unauthorized", with this row's own status and
  // text.
  r.POST("/lock", "X::Lock").Caller(400, "invalid user context").Message("locked", [log](const Context&, const Uuid&) {
    log->push_back("lock");
    return Status();
  });
  r.POST("/editor", "X::Editor")
      .From([](HttpContext& c) -> std::optional<int> {
        // An empty body is refused in the editor's shape, {"error":2} with status 400, and the
        // handler is not called. Any other body is read as the number passed to the handler.
        if (c.request().body.empty()) {
          router::RespondEditor(c, 400, 2);
          return std::nullopt;
        }
        return std::stoi(c.request().body);
      }, handler::endpoint::EditorRefuses(400, "no body"))
      .EditorReply([log](const Context&, int n) -> Result<contract::OnlyOfficeCallbackResponse> {
        log->push_back("editor " + std::to_string(n));
        // A service error still answers 200, but with {"error":1}. In the editor's protocol 0
        // means the callback was accepted, so a failure must never produce it.
        if (n < 0) return Fail("download failed");
        return contract::OnlyOfficeCallbackResponse{n};
      });
  // AnswersAs changes the shape of errors: the text moves to "message", "error" holds the word
  // "error", and a plain failure is 401 instead of 500.
  r.GET("/signin", "X::SignIn")
      .AnswersAs(constants::Answerer::kSignIn)
      .Data([](const Context& ctx) -> Result<Item> {
        // An unavailable service is kept apart from bad credentials: it answers 503 "service
        // unavailable" in the usual shape, and "no database" is not sent. The caller's id serves
        // only to choose between the two failures.
        if (appcontext::FromRequestContext(ctx).UserID.IsNil()) return Fail(ErrorKind::kUnavailable, "no database");
        return Fail("invalid credentials");
      });
  // The handler writes just the value of "data" into the open text, here [1], and the envelope is
  // put around it. The template argument names the type, since the handler returns only a Status.
  r.GET("/written", "X::Written").Written<std::vector<int>>([](const Context&, util::JsonText& w) {
    w.BeginArray().Int(1).EndArray();
    return Status();
  });

  // Builds a multipart body with a single part. The boundary b has to match the Content-Type
  // header set on the request below, and a part name other than "file" gives the "file is
  // required" refusal.
  auto form = [](std::string content, std::string type = "text/plain", std::string name = "file") {
    return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"a.txt\"\r\nContent-Type: " + type +
           "\r\n\r\n" + content + "\r\n--b--\r\n";
  };
  struct Case {
    const char* what;
    std::string target, body;
    bool signed_in;
    int status;
    std::string answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"no caller", "/x/upload", form("hi"), false, 401, R"({"error":"Unauthorized","message":"","code":401})", {}},
      {"upload", "/x/upload", form("hi"), true, 200, R"({"success":true,"data":{"size":2},"errors":null})",
       {std::string(kId) + " a.txt text/plain hi"}},
      {"a content type with a control byte is none", "/x/upload", form("hi", std::string("text/plain\x01")), true, 200,
       R"({"success":true,"data":{"size":2},"errors":null})",
       {std::string(kId) + " a.txt application/octet-stream hi"}},
      {"file over its own limit", "/x/upload", form("123456789"), true, 413,
       R"({"error":"file too large","message":"","code":413})", {}},
      {"no part named file", "/x/upload", form("hi", "text/plain", "other"), true, 400,
       R"({"error":"file is required","message":"","code":400})", {}},
      {"the caller's own refusal", "/x/lock", "", false, 400,
       R"({"error":"invalid user context","message":"","code":400})", {}},
      {"editor accepted", "/x/editor", "0", false, 200, R"({"error":0})", {"editor 0"}},
      {"editor refused by the binder", "/x/editor", "", false, 400, R"({"error":2})", {}},
      {"editor service error never reads as taken", "/x/editor", "-1", false, 200, R"({"error":1})", {"editor -1"}},
      {"an unavailable database", "/x/signin", "", false, 503, R"({"error":"service unavailable","message":"","code":503})", {}},
      {"the sign-in's shape", "/x/signin", "", true, 401,
       R"({"error":"error","message":"invalid credentials","code":401})", {}},
      {"written in place", "/x/written", "", false, 200, R"({"success":true,"data":[1],"errors":null})", {}},
  };
  for (const auto& c : cases) {
    calls.clear();
    router::HttpRequest request;
    // The two GET rows are picked out by their path; every other row in the table is a POST.
    request.method = c.target == "/x/signin" || c.target == "/x/written" ? "GET" : "POST";
    request.raw_path = c.target;
    request.body = c.body;
    // Sent with every case for simplicity; only the upload row depends on it.
    request.headers.Add("Content-Type", "multipart/form-data; boundary=b");
    if (c.signed_in) request.headers.Add("x-user", kId);
    router::HttpResponse response;
    engine.Serve(request, response);
    EXPECT_EQ(response.status, c.status) << c.what;
    EXPECT_EQ(response.body, c.answer) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
  }
}

// Id is an input and not an answer, so this chain is incomplete and must end the process with a
// message naming the method, path and handler. EXPECT_DEATH runs the statement in a child process,
// so the test program itself goes on. The pattern is a regular expression, hence the escaped
// parentheses.
TEST(EndpointDeathTest, ARowWithoutAnAnswerStopsTheStart) {
  router::Engine engine;
  EXPECT_DEATH((void)Routes(engine.Root(), nullptr).GET("/x/:id", "X::Get").Id(),
               "GET /x/:id \\(X::Get\\) declared without an answer");
}

}  // namespace
}  // namespace korvane
