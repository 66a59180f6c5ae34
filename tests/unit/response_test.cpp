/*
 * Pins the exact JSON text and status codes the answer writers produce, and the rules for
 * accepting path parameters, request bodies and JSON text. Tests that need a request build an
 * Exchange, pass its context to a router function, then read the outcome from the response that
 * context writes to. The rest encode contract types or call the JSON and error-map helpers
 * directly. Most bodies are compared as whole strings, so member order and left-out members count.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/constants/http_error_map.hpp"
#include "internal/contract/response.hpp"
#include "internal/util/json.hpp"
#include "internal/router/answer.hpp"

namespace korvane {
namespace {

using router::HttpContext;
using router::HttpRequest;
using router::HttpResponse;

std::string Encode(const Json& value) { return util::Dump(value); }

// A context for one request that runs no chain: the writers only need the request and the answer.
struct Exchange {
  // Request and response must stay above the context: members are built in declaration order, and
  // the context is constructed from these two.
  HttpRequest request;
  HttpResponse response;
  HttpContext context;
  // The body is filled in after the context is built, which works because the context reaches this
  // request object and not a snapshot of it.
  explicit Exchange(std::vector<std::pair<std::string, std::string>> params = {}, std::string body = "")
      : context(request, response, nullptr, std::move(params), 64) {
    request.body = std::move(body);
  }
  // Returning an unnamed Exchange builds it directly in the caller's variable. A copy or move
  // would leave the context tied to the old object's request and response.
  static Exchange WithParam(std::string name, std::string value) { return Exchange({{std::move(name), std::move(value)}}); }
  static Exchange WithBody(std::string body) { return Exchange({}, std::move(body)); }
};

// A Response writes unset data and errors as null, while SuccessResponse and ErrorResponse leave
// out empty data or details. ErrorResponse still writes an empty message.
TEST(AnswerShapes, EncodeWithTheirMembersInOrder) {
  contract::Response ok;
  ok.Success = true;
  ok.Data = Json{{"id", "x"}, {"a", 1}};
  EXPECT_EQ(Encode(Json(ok)), R"({"success":true,"data":{"id":"x","a":1},"errors":null})");

  contract::Response empty_ok;
  empty_ok.Success = true;
  EXPECT_EQ(Encode(Json(empty_ok)), R"({"success":true,"data":null,"errors":null})");

  auto failure = router::BuildErrorResponse({router::NewResponseError("303", "auth", "empty")});
  EXPECT_EQ(Encode(Json(failure)),
            R"({"success":false,"data":null,"errors":[{"code":"303","entity":"auth","cause":"empty"}]})");

  EXPECT_EQ(Encode(Json(contract::SuccessResponse{"deleted"})), R"({"message":"deleted"})");
  EXPECT_EQ(Encode(Json(contract::SuccessResponse{"ok", Json{{"n", 1}}})), R"({"message":"ok","data":{"n":1}})");
  // Empty data of any kind is left out.
  for (const Json& empty : {Json(nullptr), Json(""), Json(0), Json(false), Json::array(), Json::object()})
    EXPECT_EQ(Encode(Json(contract::SuccessResponse{"m", empty})), R"({"message":"m"})") << empty.dump();

  EXPECT_EQ(Encode(Json(contract::ErrorResponse{"invalid id", "", nullptr, 400})),
            R"({"error":"invalid id","message":"","code":400})");
  EXPECT_EQ(Encode(Json(contract::ErrorResponse{"validation_error", "bad", Json{{"entity", "auth_handler"}, {"error_code", "303"}}, 400})),
            R"({"error":"validation_error","message":"bad","details":{"entity":"auth_handler","error_code":"303"},"code":400})");
  EXPECT_EQ(Encode(Json(contract::ErrorResponse{"e", "", Json::object(), 500})), R"({"error":"e","message":"","code":500})");

  EXPECT_EQ(Encode(Json(contract::PaginationResponse{41, 2, 20, 3})),
            R"({"total_count":41,"page":2,"limit":20,"total_pages":3})");
}

TEST(AnswerShapes, ResponseErrorTextJoinsItsParts) {
  EXPECT_EQ(router::NewResponseError("900", "", "x").Text(), "900: : x");
  EXPECT_EQ(router::NewResponseError("310", "user_validator", "too long").Text(), "310: user_validator: too long");
}

// The whole code must match: "40" and "3030" are not taken for 404 or 303. An unknown code gives
// no value, and the fallback to 500 happens in HandleResponse.
TEST(HttpErrorMap, MapsTheKnownCodesOnly) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"900", 500}, {"303", 400}, {"310", 400}, {"304", 400}, {"305", 400},
      {"404", 404}, {"999", std::nullopt}, {"", std::nullopt}, {"40", std::nullopt}, {"3030", std::nullopt},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(constants::HttpErrorMap(code), status) << code;
}

TEST(HandleResponse, ChoosesTheStatusFromTheEnvelope) {
  const std::pair<std::vector<contract::ResponseError>, int> cases[] = {
      {{router::NewResponseError("310", "e", "c")}, 400},
      {{router::NewResponseError("404", "e", "c")}, 404},
      {{router::NewResponseError("900", "e", "c")}, 500},
      {{router::NewResponseError("777", "e", "c")}, 500},  // unknown codes are server errors
      {{router::NewResponseError("777", "e", "c"), router::NewResponseError("303", "e", "c")}, 500},  // the first decides
      {{router::NewResponseError("303", "e", "c"), router::NewResponseError("900", "e", "c")}, 400},
  };
  for (const auto& [errors, status] : cases) {
    Exchange x;
    router::HandleResponse(x.context, router::BuildErrorResponse(errors), "Test::Handle");
    EXPECT_EQ(x.response.status, status) << errors.front().Code;
    // Only the first error picks the status, but the body still carries the full list.
    EXPECT_EQ(Json::parse(x.response.body)["errors"].size(), errors.size());
  }
  Exchange x;
  contract::Response ok;
  ok.Success = true;
  ok.Data = Json::array({1, 2});
  router::HandleResponse(x.context, ok, "Test::Handle");
  EXPECT_EQ(x.response.status, 200);
  EXPECT_EQ(x.response.body, R"({"success":true,"data":[1,2],"errors":null})");
}

// The JSON library's strict dump throws on invalid UTF-8, so broken bytes are replaced by U+FFFD,
// written as ef bf bd. Here e9 opens a three-byte form but a space follows, so e9 alone is
// replaced and the space survives; ff is replaced too.
TEST(WriteResponse, NeverFailsOnOddBytesInStoredText) {
  Exchange x;
  contract::Response r;
  r.Success = true;
  r.Data = Json{{"name", std::string("caf\xe9 \xff")}};  // Latin-1 bytes, not UTF-8
  router::WriteResponse(x.context, r, 201, "Test::Write");
  EXPECT_EQ(x.response.status, 201);
  auto parsed = Json::parse(x.response.body);  // valid UTF-8 JSON again
  EXPECT_EQ(parsed["data"]["name"], "caf\xef\xbf\xbd \xef\xbf\xbd");
  EXPECT_NO_THROW(util::Dump(Json(std::string("\xc3"))));
}

TEST(AnswerHelpers, WriteTheConventionalShapes) {
  {
    Exchange x;
    router::RespondData(x.context, Json{{"id", 1}}, 201);
    EXPECT_EQ(x.response.status, 201);
    EXPECT_EQ(x.response.body, R"({"success":true,"data":{"id":1},"errors":null})");
  }
  {
    Exchange x;
    router::RespondMessage(x.context, "updated");
    EXPECT_EQ(x.response.status, 200);
    EXPECT_EQ(x.response.body, R"({"message":"updated"})");
  }
  {
    Exchange x;
    // The wrapped error is of the not-found kind, yet the status is 500: the kind does not change
    // it here, and the whole wrapped text becomes the error member.
    router::RespondServiceError(x.context, Wrap("user not found: ", NotFound()));
    EXPECT_EQ(x.response.status, 500);
    EXPECT_EQ(x.response.body, R"({"error":"user not found: record not found","message":"","code":500})");
  }
}

// The longer bad ids each break a single rule: one digit short, one too many, underscores for
// hyphens, a z among the hex digits.
TEST(AnswerHelpers, PathUuidRefusesAnythingButAUuid) {
  for (const char* bad : {"", "1", "not-a-uuid", "6f1c2b9a-1d2e-4f3a-9b8c-7d6e5f4a3b2", "6f1c2b9a-1d2e-4f3a-9b8c-7d6e5f4a3b2cc",
                          "6f1c2b9a_1d2e_4f3a_9b8c_7d6e5f4a3b2c", "6f1c2b9a-1d2e-4f3a-9b8c-7d6e5f4a3bzc"}) {
    auto x = Exchange::WithParam("id", bad);
    EXPECT_FALSE(router::PathUuid(x.context, "id", "invalid letter id")) << bad;
    EXPECT_EQ(x.response.status, 400);
    EXPECT_EQ(x.response.body, R"({"error":"invalid letter id","message":"","code":400})");
  }
  auto x = Exchange::WithParam("id", "6F1C2B9A-1D2E-4F3A-9B8C-7D6E5F4A3B2C");
  auto id = router::PathUuid(x.context, "id", "invalid id");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ToString(), "6f1c2b9a-1d2e-4f3a-9b8c-7d6e5f4a3b2c");
  // On success nothing has been written yet, so the handler can still send its own answer; after a
  // refusal the answer is already complete.
  EXPECT_FALSE(x.response.written);
}

// The last body is well-formed and nested only 40 deep, so its size alone, 80 bytes, is what
// refuses it.
TEST(AnswerHelpers, BodyJsonRefusesWhatCannotBeDecoded) {
  const std::pair<std::string, int> cases[] = {
      {"", 400},
      {"{", 400},
      {"{\"a\":1} trailing", 400},
      {"{\"name\":\"\xff\"}", 400},  // not UTF-8
      {std::string(40, '[') + std::string(40, ']'), 413},  // over this route's 64-byte limit
  };
  for (const auto& [body, status] : cases) {
    auto x = Exchange::WithBody(body);
    EXPECT_FALSE(router::BodyJson(x.context, "invalid request body")) << body;
    EXPECT_EQ(x.response.status, status) << body;
    EXPECT_EQ(Json::parse(x.response.body)["code"], status);
  }
  auto x = Exchange::WithBody(R"({"a":[1,{"b":null}]})");
  auto body = router::BodyJson(x.context, "invalid body");
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["a"][1]["b"], nullptr);
}

struct Named {
  std::string name;
  int count = 0;
};
// The JSON library finds this by argument-dependent lookup, so it must live in the namespace of
// Named. A wrong type throws from get_to, which BindBody turns into a 400.
void from_json(const Json& j, Named& n) {
  j.at("name").get_to(n.name);
  // The contains check must come first: on a const value, indexing a missing key is undefined.
  // Missing or null leaves count at 0.
  if (j.contains("count") && !j["count"].is_null()) j["count"].get_to(n.count);
}

TEST(AnswerHelpers, BindBodyTreatsAWrongTypeAsUndecodable) {
  {
    auto x = Exchange::WithBody(R"({"name":"a","count":"three"})");
    EXPECT_FALSE(router::BindBody<Named>(x.context, "invalid body"));
    EXPECT_EQ(x.response.body, R"({"error":"invalid body","message":"","code":400})");
  }
  {
    auto x = Exchange::WithBody(R"({"name":"a","count":null,"unknown":true})");
    auto bound = router::BindBody<Named>(x.context, "invalid body");
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->name, "a");
    EXPECT_EQ(bound->count, 0);
  }
}

// Arrays and objects count towards the same limit: 64 passes, 65 fails. In the last case an
// escaped quote sits between two runs of 200 brackets; a scan that took it for the end of the
// string would count the second run as nesting.
TEST(JsonParse, RefusesNestingDeeperThan64Levels) {
  auto nested = [](int depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  EXPECT_TRUE(util::ParseJson(nested(64, '[', ']')));
  EXPECT_FALSE(util::ParseJson(nested(65, '[', ']')));
  EXPECT_FALSE(util::ParseJson(nested(100000, '[', ']')));
  std::string objects;
  for (int i = 0; i < 65; ++i) objects += "{\"a\":";
  objects += "1" + std::string(65, '}');
  EXPECT_FALSE(util::ParseJson(objects));
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(util::ParseJson("{\"a\":\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"}"));
}

TEST(JsonEmptiness, FollowsTheLeftOutWhenEmptyRule) {
  for (const Json& empty : {Json(nullptr), Json(""), Json(0), Json(0u), Json(0.0), Json(false), Json::array(), Json::object()})
    EXPECT_TRUE(util::IsEmptyJson(empty)) << empty.dump();
  // Emptiness looks at a container's size, not its contents: an array holding one null is full,
  // and so is an object whose only member is null.
  for (const Json& full : {Json(" "), Json(-1), Json(0.5), Json(true), Json::array({nullptr}), Json{{"a", nullptr}}})
    EXPECT_FALSE(util::IsEmptyJson(full)) << full.dump();
}

}  // namespace
}  // namespace korvane
