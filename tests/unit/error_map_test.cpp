/*
 * Checks how a failure becomes an HTTP answer in two stages: a SQLSTATE gives an ErrorKind, and
 * that kind together with an Answerer gives a status and a JSON body. The first tests call the
 * mapping functions directly, with Exchange supplying the request, response and context that
 * RespondServiceError needs. The last test sends requests through an Engine, where a route can
 * name its own answer for a kind ahead of the shared map. Bodies are compared as whole strings, so
 * a reordered key or an added field fails a test.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/constants/http_error_map.hpp"
#include "internal/handler/endpoint.hpp"
#include "internal/router/engine.hpp"
#include "internal/router/answer.hpp"

// The one error map: the kind a failed statement takes from its SQLSTATE, and the answer (status and
// bytes) each answering component gives each kind of service error.
namespace korvane {
namespace {

using constants::Answerer;

TEST(ErrorMap, SqlStatesGiveTheirKind) {
  // The first two characters do not settle the kind in classes 23 and 40: 23505 is a duplicate,
  // 23503 invalid and 23502 internal, while 40001 is a retry and 40002 internal. The last entries
  // show that the length counts too: "08" alone is not taken for a connection class, and "235050"
  // does not pass for 23505.
  const std::pair<const char*, ErrorKind> cases[] = {
      {"23505", ErrorKind::kDuplicate},   {"23503", ErrorKind::kInvalid},     {"23514", ErrorKind::kInvalid},
      {"22021", ErrorKind::kInvalid},     {"22P02", ErrorKind::kInvalid},     {"22001", ErrorKind::kInvalid},
      {"40001", ErrorKind::kRetry},       {"40P01", ErrorKind::kRetry},       {"08006", ErrorKind::kUnavailable},
      {"08001", ErrorKind::kUnavailable}, {"57P01", ErrorKind::kUnavailable}, {"57014", ErrorKind::kUnavailable},
      {"53300", ErrorKind::kUnavailable}, {"53100", ErrorKind::kUnavailable},
      // Neither listed nor of a listed class, or not a SQLSTATE at all.
      {"23502", ErrorKind::kInternal},    {"40002", ErrorKind::kInternal},    {"42P01", ErrorKind::kInternal},
      {"08", ErrorKind::kInternal},       {"", ErrorKind::kInternal},         {"235050", ErrorKind::kInternal},
  };
  for (const auto& [state, kind] : cases) EXPECT_EQ(constants::KindOfSqlState(state), kind) << state;
}

// A context for one request that runs no chain.
struct Exchange {
  router::HttpRequest request;
  router::HttpResponse response;
  // Declared last because members are initialised in declaration order and the context is built
  // from the two above. What is written through it lands in `response`, which the test reads
  // afterwards.
  router::HttpContext context{request, response, nullptr, {}, 64};
};

TEST(ErrorMap, EachAnswererAnswersEachKindInItsShape) {
  const std::string unavailable = R"({"error":"service unavailable","message":"","code":503})";
  // The message names an address and a port, and the bodies expected for it hold neither, so this
  // text must stay out of the answer.
  const Error lost(ErrorKind::kUnavailable, R"(connection to server at "127.0.0.1", port 45651 failed: refused)");
  // A handler puts the error's own message under "error" with 500, sign-in puts it under "message"
  // with 401, and the guard replaces it with a fixed text. The editor's body is {"error":1} in its
  // three cases, so there only the status tells an unavailable database (503) from another failure
  // (200).
  struct Case {
    Answerer answerer;
    Error error;
    int status;
    std::string body;
  } cases[] = {
      {Answerer::kHandler, Wrap("user not found: ", NotFound()), 500,
       R"({"error":"user not found: record not found","message":"","code":500})"},
      {Answerer::kHandler, Error(ErrorKind::kDuplicate, "ERROR: duplicate key (SQLSTATE 23505)"), 500,
       R"x({"error":"ERROR: duplicate key (SQLSTATE 23505)","message":"","code":500})x"},
      {Answerer::kHandler, UnsupportedData(), 500, R"({"error":"unsupported data","message":"","code":500})"},
      {Answerer::kHandler, Error(ErrorKind::kRetry, "deadlock detected"), 500,
       R"({"error":"deadlock detected","message":"","code":500})"},
      {Answerer::kHandler, lost, 503, unavailable},
      {Answerer::kSignIn, Error(ErrorKind::kInvalid, "invalid email or password"), 401,
       R"({"error":"error","message":"invalid email or password","code":401})"},
      {Answerer::kSignIn, lost, 503, unavailable},
      {Answerer::kGuard, Wrap("user not found: ", NotFound()), 401,
       R"({"error":"auth_error","message":"Invalid or expired token","details":{"entity":"auth_handler"},"code":401})"},
      {Answerer::kGuard, lost, 503, unavailable},
      // An outside service keeps the service-error answers: only the database's absence is 503.
      {Answerer::kHandler, Error(ErrorKind::kOutside, "s3: PUT request failed: Couldn't connect to server"), 500,
       R"({"error":"s3: PUT request failed: Couldn't connect to server","message":"","code":500})"},
      {Answerer::kEditor, Error(ErrorKind::kOutside, "Timeout was reached"), 200, R"({"error":1})"},
      {Answerer::kEditor, Error("failed to download document"), 200, R"({"error":1})"},
      {Answerer::kEditor, lost, 503, R"({"error":1})"},
  };
  for (const auto& c : cases) {
    // A fresh exchange for each case, so no status or body is carried over from the one before.
    Exchange x;
    router::RespondServiceError(x.context, c.error, c.answerer);
    EXPECT_EQ(x.response.status, c.status) << c.error.message();
    EXPECT_EQ(x.response.body, c.body) << c.error.message();
  }
}

TEST(ErrorMap, AnUnavailableDatabaseIs503ForEveryAnswererAndNothingElseIs) {
  // Four answerers by eight kinds make 32 pairs, of which four must be 503 and 28 must not. The
  // loops cover just the values listed, so a new kind or answerer has to be added here by hand.
  for (Answerer answerer : {Answerer::kHandler, Answerer::kSignIn, Answerer::kGuard, Answerer::kEditor}) {
    for (ErrorKind kind : {ErrorKind::kInternal, ErrorKind::kNotFound, ErrorKind::kDuplicate, ErrorKind::kUnsupported,
                           ErrorKind::kInvalid, ErrorKind::kUnavailable, ErrorKind::kRetry, ErrorKind::kOutside}) {
      int status = constants::AnswerFor(answerer, kind).status;
      if (kind == ErrorKind::kUnavailable)
        EXPECT_EQ(status, 503) << static_cast<int>(answerer);
      else
        EXPECT_NE(status, 503) << static_cast<int>(answerer) << " " << static_cast<int>(kind);
    }
  }
}

// A row's own answer for a kind wins over the map's; other kinds, unavailable included, keep the map's.
TEST(ErrorMap, ARowsNamedAnswerWinsForItsKindOnly) {
  class Open final : public router::AccessMiddleware {
   public:
    // Calling Next hands the request to the rest of the chain, so the route's handler runs without
    // credentials and the statuses seen below come from the error answers.
    router::HandlerFunc RequireAuth() const override { return [](router::HttpContext& c) { c.Next(); }; }
    router::HandlerFunc RequirePermissions(std::vector<std::string>) const override { return RequireAuth(); }
    router::HandlerFunc RequireAdmin() const override { return RequireAuth(); }
  } access;
  // The routes are given the address of `access`, which is declared before the engine and
  // therefore destroyed after it.
  router::Engine engine;
  handler::Routes(engine.Root().Group("/by"), &access)
      .GET("/kind", "Letters::ByKind")
      .Fails(constants::kLetterNotFound)
      .From([](router::HttpContext& c) -> std::optional<std::string> { return c.Query("k").value_or(""); },
            handler::endpoint::ReadsQueryParam<std::string>("k"))
      .Data([](const handler::Context&, const std::string& k) -> Result<int> {
        // Takes the 404 named through Fails; the map alone gives a handler's not-found error 500,
        // as the test of the answer shapes shows.
        if (k == "missing") return Fail(NotFound());
        if (k == "lost") return Fail(ErrorKind::kUnavailable, "connection lost");
        return Fail(UnsupportedData());
      });
  const std::tuple<const char*, int, std::string> cases[] = {
      {"missing", 404, R"({"error":"letter not found","message":"","code":404})"},
      {"lost", 503, R"({"error":"service unavailable","message":"","code":503})"},
      {"other", 500, R"({"error":"unsupported data","message":"","code":500})"},
  };
  for (const auto& [k, status, body] : cases) {
    router::HttpRequest request;
    request.method = "GET";
    request.raw_path = "/by/kind";
    request.raw_query = std::string("k=") + k;
    router::HttpResponse response;
    engine.Serve(request, response);
    EXPECT_EQ(response.status, status) << k;
    EXPECT_EQ(response.body, body) << k;
  }
}

}  // namespace
}  // namespace korvane
