/*
 * Serves requests straight through the engine, without a socket, and checks the response and the
 * log lines. The fixture installs the global middleware, the health route and small test routes,
 * and its Serve helper builds a request from a method, a target and headers. CapturedLog sends the
 * logger's output to a temporary file for tests that need to read it. The last two tests use the
 * router's parts directly, for route registration and for query and path decoding.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <unistd.h>

#include "internal/handler/health_handler.hpp"
#include "internal/logger/logger.hpp"
#include "internal/router/engine.hpp"
#include "internal/router/middleware.hpp"
#include "internal/router/answer.hpp"

// The engine with the global chain, served in-process: routing, the middleware and the fault guard.
namespace korvane {
namespace {

using nlohmann::json;
using router::HttpContext;
using router::HttpRequest;
using router::HttpResponse;

// Points the process-wide logger at a temporary file for the life of the object. Create it before
// serving the requests whose lines are wanted; lines logged earlier went elsewhere.
class CapturedLog {
 public:
  CapturedLog() {
    // mkstemp replaces the X characters in place, so this has to be a writable array, and the path
    // is copied only after the call.
    char name[] = "/tmp/korvane-log.XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    EXPECT_TRUE(logger::Configure("info", "json", fd_));
  }
  // The logger goes back to standard output before the descriptor is closed, so that no later line
  // is written to a closed descriptor.
  ~CapturedLog() {
    (void)logger::Configure("info", "json", 1);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Opens the file afresh on each call, so lines logged since the last call are included. A line
  // that is not valid JSON makes parse throw, which fails the test.
  std::vector<json> Lines() const {
    std::ifstream in(path_);
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> WithMessagePrefix(std::string_view prefix) const {
    std::vector<json> out;
    for (auto& line : Lines())
      if (line["msg"].get<std::string>().starts_with(prefix)) out.push_back(line);
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// The global chain in its production order, the health route, and a few routes of our own.
class Pipeline : public ::testing::Test {
 protected:
  Pipeline() {
    using namespace router::middleware;
    // Middleware goes in before any route, because Use throws once a route is registered. The
    // order also decides nesting: CorrelationID sits outside Recover, while HTTPStatLogger and
    // PopulateContext sit inside it.
    for (auto* m : {JsonAPI, CorrelationID, Recover, HTTPStatLogger, PopulateContext, CORS}) engine_.Use(m);
    auto root = engine_.Root();
    auto health = std::make_shared<const handler::HealthHandler>();
    // The groups in use all point at the root, so the health route is served at /health without
    // the API prefix.
    health->Register(router::ApiGroups{nullptr, root, root, root, root, root, root, root, root, root, root, root, root});
    auto api = root.Group("/api/v1");
    // Writes a complete 200 answer before throwing, to show that the fault guard replaces the
    // status, body and content type already set.
    api.GET("/boom", [](HttpContext& c) {
      c.SetHeader("Content-Type", "text/plain");
      c.Write(200, "half an answer");
      throw std::runtime_error("handler exploded");
    });
    // Throws an int, which a handler for std::exception alone would not catch.
    api.GET("/odd", [](HttpContext&) { throw 42; });
    // Returns the context fields as JSON, so tests can see what the middleware took from the
    // headers.
    api.GET("/echo", [](HttpContext& c) {
      auto info = appcontext::FromRequestContext(c.Context());
      c.WriteJson(200, Json{{"correlation", info.CorrelationID},
                            {"user", info.UserID.ToString()},
                            {"department", info.DepartmentID.ToString()},
                            {"locale", info.UserLocale},
                            {"app", info.AppID},
                            {"version", info.AppVersion},
                            {"type", info.AppType},
                            {"os", info.DeviceOS},
                            {"platform", info.Platform}});
    });
    // What the sign-in guard does to the context, ahead of a handler.
    auto signed_in = api.Group("/me", {[](HttpContext& c) {
                                  // These values are set deeper in the chain than the completion
                                  // logger, so they reach its log line only if it reads the
                                  // context after the handler has run.
                                  c.SetValue(appcontext::kUserID, kUser);
                                  c.SetValue(appcontext::kDepartmentID, kUserDepartment);
                                  c.Next();
                                }});
    signed_in.GET("/profile", [](HttpContext& c) { router::RespondMessage(c, "static"); });
    signed_in.GET("/:id/profile", [](HttpContext& c) { router::RespondMessage(c, "param " + std::string(c.Param("id"))); });
    signed_in.POST("/items", [](HttpContext& c) { router::RespondData(c, Json{{"created", true}}, 201); });
    signed_in.GET("/items/:item_id/parts/:part_id", [](HttpContext& c) {
      router::RespondMessage(c, std::string(c.Param("item_id")) + "|" + std::string(c.Param("part_id")));
    });
  }

  // Splits the target at the first literal question mark and leaves the path percent-encoded, as
  // decoding is the engine's part. With no question mark, q is npos and substr takes the whole
  // target.
  HttpResponse Serve(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest request;
    request.method = std::move(method);
    auto q = target.find('?');
    request.raw_path = target.substr(0, q);
    if (q != std::string::npos) request.raw_query = target.substr(q + 1);
    for (auto& [k, v] : headers) request.headers.Add(k, v);
    HttpResponse response;
    engine_.Serve(request, response);
    return response;
  }

  static constexpr const char* kUser = "11111111-2222-4333-8444-555555555555";
  // Differs from the department id that tests send in a header, so a result shows which of the two
  // was used.
  static constexpr const char* kUserDepartment = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  router::Engine engine_;
};

// Passing this shows that the global chain ran, since the correlation and CORS middleware put
// these headers on the response.
void ExpectChainHeaders(const HttpResponse& r) {
  EXPECT_TRUE(r.headers.Get("debug-id"));
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"),
            "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, Cache-Control, "
            "X-Requested-With");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "POST, OPTIONS, GET, PUT, DELETE");
}

TEST_F(Pipeline, RecoverAnswersAFaultWithTheEnvelopeAndLogsNoCompletionLine) {
  CapturedLog log;
  for (const char* path : {"/api/v1/boom", "/api/v1/odd"}) {
    auto r = Serve("GET", path, {{"debug-id", "trace-me"}});
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << path;
    EXPECT_EQ(r.headers.Get("debug-id"), "trace-me");
    // The headers set before the handler ran must survive the guard's replacement of the answer.
    ExpectChainHeaders(r);
    auto body = json::parse(r.body);
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["data"], nullptr);
    ASSERT_EQ(body["errors"].size(), 1u);
    EXPECT_EQ(body["errors"][0]["code"], "900");
    EXPECT_EQ(body["errors"][0]["entity"], "");
    EXPECT_FALSE(body["errors"][0]["cause"].get<std::string>().empty());
    // The parsed checks above ignore the order of keys, so the raw text is compared to hold the
    // order clients receive.
    EXPECT_TRUE(r.body.starts_with(R"({"success":false,"data":null,"errors":[{"code":"900","entity":"","cause":")")) << r.body;
  }
  auto recovered = log.WithMessagePrefix("Recovered from panic ");
  ASSERT_EQ(recovered.size(), 2u);
  EXPECT_TRUE(recovered[0]["msg"].get<std::string>().starts_with("Recovered from panic map[error:handler exploded stack_trace:"))
      << recovered[0]["msg"];
  EXPECT_TRUE(recovered[1]["msg"].get<std::string>().starts_with("Recovered from panic map[error:")) << recovered[1]["msg"];
  EXPECT_EQ(recovered[0]["level"], "error");
  // PopulateContext runs inside Recover, so the guard works with a context that does not have the
  // request fields yet.
  EXPECT_FALSE(recovered[0].contains("CorrelationID")) << "the guard logs without request fields";
  // The exception leaves HTTPStatLogger before Recover catches it, so the logger never gets to
  // write its line.
  EXPECT_TRUE(log.WithMessagePrefix("CompletedHTTPRequest").empty());

  // The engine keeps serving.
  auto next = Serve("GET", "/api/v1/me/profile");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(log.WithMessagePrefix("CompletedHTTPRequest").size(), 1u);
}

TEST_F(Pipeline, CompletionLineCarriesTheRequestAndTheContextWrittenAfterIt) {
  CapturedLog log;
  auto r = Serve("GET", "/api/v1/me/profile?page=2&q=a%20b",
                 {{"debug-id", "corr-1"}, {"X-APPID", "web"}, {"x-appversion", "1.0"}, {"x-apptype", "browser"},
                  {"x_organization_id", "org"}, {"x_department_id", "99999999-9999-4999-8999-999999999999"},
                  {"x-deviceos", "linux"}, {"x-platform", "desktop"}, {"accept-language", "id-ID"}});
  EXPECT_EQ(r.status, 200);
  auto lines = log.WithMessagePrefix("CompletedHTTPRequest ");
  ASSERT_EQ(lines.size(), 1u);
  const json& line = lines[0];
  // The query appears as it was sent, with %20 still encoded, and the time has exactly six
  // decimals. regex_match must cover the whole message, so extra fields would fail.
  std::regex shape(
      R"(CompletedHTTPRequest map\[RequestMethod:GET RequestPath:/api/v1/me/profile RequestURLQueryParam:page=2&q=a%20b )"
      R"(ResponseStatusCode:200 ResponseStatusText:OK ResponseTimeTaken:\d+\.\d{6}\])");
  EXPECT_TRUE(std::regex_match(line["msg"].get<std::string>(), shape)) << line["msg"];
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["Method"], "HTTPStatLogger");
  EXPECT_EQ(line["CorrelationID"], "corr-1");
  EXPECT_EQ(line["AppID"], "web");
  EXPECT_EQ(line["AppVersion"], "1.0");
  EXPECT_EQ(line["AppType"], "browser");
  EXPECT_EQ(line["OrganizationIDKey"], "org");
  EXPECT_EQ(line["deviceOS"], "linux");
  EXPECT_EQ(line["platform"], "desktop");
  EXPECT_EQ(line["userLocale"], "id-ID");
  EXPECT_EQ(line["UserID"], kUser);
  EXPECT_EQ(line["DepartmentID"], kUserDepartment) << "the signed-in user's department wins over the header";

  // No route: the chain still runs and the line says 404.
  Serve("DELETE", "/nowhere");
  lines = log.WithMessagePrefix("CompletedHTTPRequest ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1]["msg"].get<std::string>().find("RequestMethod:DELETE RequestPath:/nowhere RequestURLQueryParam: "
                                                    "ResponseStatusCode:404 ResponseStatusText:Not Found "),
            std::string::npos)
      << lines[1]["msg"];
  // The field is present and empty when nobody is signed in; a missing field would read as null
  // and not equal an empty string.
  EXPECT_EQ(lines[1]["UserID"], "");
}

TEST_F(Pipeline, HealthAnswersWithoutACompletionLine) {
  CapturedLog log;
  auto r = Serve("GET", "/health", {{"debug-id", "h"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json({{"status", "Healthy!!"}}));
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  ExpectChainHeaders(r);
  auto lines = log.Lines();
  // The single line is the handler's own, which shows that the completion logger skipped this
  // path.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "Health Check success");
  EXPECT_EQ(lines[0]["Method"], "healthCheck");
  EXPECT_EQ(lines[0]["CorrelationID"], "h");
  // Only the exact path is exempt.
  Serve("GET", "/healthz");
  EXPECT_EQ(log.WithMessagePrefix("CompletedHTTPRequest").size(), 1u);
}

TEST_F(Pipeline, ClientHeadersReachTheContext) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string locale;
  };
  // The order of preference is x-user-locale, accept-language, locale. An empty header counts as
  // absent, so the third case falls through to the last one, and the varied spelling shows that
  // header names ignore case.
  const Case cases[] = {
      {{{"x-user-locale", "en-US"}, {"accept-language", "id-ID"}, {"locale", "fr"}}, "en-US"},
      {{{"Accept-Language", "id-ID"}, {"locale", "fr"}}, "id-ID"},
      {{{"x-user-locale", ""}, {"LOCALE", "fr"}}, "fr"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto body = json::parse(Serve("GET", "/api/v1/echo", c.headers).body);
    EXPECT_EQ(body["locale"], c.locale);
  }
  auto body = json::parse(Serve("GET", "/api/v1/echo",
                                {{"X-AppID", "a"}, {"X-APPVERSION", "v"}, {"X-AppType", "t"}, {"x-deviceos", "d"},
                                 {"X-Platform", "p"}, {"x_department_id", "99999999-9999-4999-8999-999999999999"}})
                              .body);
  EXPECT_EQ(body["app"], "a");
  EXPECT_EQ(body["version"], "v");
  EXPECT_EQ(body["type"], "t");
  EXPECT_EQ(body["os"], "d");
  EXPECT_EQ(body["platform"], "p");
  EXPECT_EQ(body["department"], "99999999-9999-4999-8999-999999999999");
  EXPECT_EQ(body["user"], "00000000-0000-0000-0000-000000000000") << "a public route has no user";
  // A malformed department id becomes the all-zero id; the request is still answered.
  EXPECT_EQ(json::parse(Serve("GET", "/api/v1/echo", {{"x_department_id", "nope"}}).body)["department"],
            "00000000-0000-0000-0000-000000000000");
}

TEST_F(Pipeline, CorrelationIdIsEchoedOrFreshlyMade) {
  auto echoed = Serve("GET", "/api/v1/echo", {{"debug-id", "my id with blanks"}});
  EXPECT_EQ(echoed.headers.Get("debug-id"), "my id with blanks");
  EXPECT_EQ(json::parse(echoed.body)["correlation"], "my id with blanks");

  // The pattern fixes the version digit to 4 and the variant digit to 8, 9, a or b, as a random
  // UUID requires.
  std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = Serve("GET", "/api/v1/echo");
  // An empty debug-id is treated like a missing one and gets a fresh id.
  auto b = Serve("GET", "/api/v1/echo", {{"debug-id", ""}});
  // With value_or, a missing header becomes an empty string that fails the pattern, where reading
  // an empty optional would be undefined.
  std::string ida(a.headers.Get("debug-id").value_or("")), idb(b.headers.Get("debug-id").value_or(""));
  EXPECT_TRUE(std::regex_match(ida, v4)) << ida;
  EXPECT_TRUE(std::regex_match(idb, v4)) << idb;
  EXPECT_NE(ida, idb);
  EXPECT_EQ(json::parse(a.body)["correlation"], ida);
}

TEST_F(Pipeline, OptionsIsAnsweredByCorsOnAnyPath) {
  // The first path has no route at all, and /api/v1/me/items has one for POST alone, so the answer
  // cannot depend on a matching route.
  for (const char* path : {"/api/v1/letters/incoming", "/health", "/api/v1/me/items", "/"}) {
    auto r = Serve("OPTIONS", path);
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "") << path;
    ExpectChainHeaders(r);
  }
}

TEST_F(Pipeline, NoRouteRunsTheChainThenAnswersPlainText404) {
  // Covers an unknown path, wrong methods on known paths, a doubled slash and a missing last
  // segment. A wrong method gives 404, not 405, and a GET route does not answer HEAD.
  for (auto [method, path] : {std::pair{"GET", "/nowhere"}, {"PATCH", "/health"}, {"PUT", "/api/v1/me/profile"},
                              {"GET", "/api/v1/me//profile"}, {"GET", "/api/v1/me/items/1/parts"}, {"HEAD", "/health"}}) {
    auto r = Serve(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, "404 page not found") << method << " " << path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain") << method << " " << path;
    ExpectChainHeaders(r);
  }
}

TEST_F(Pipeline, StaticSegmentsWinOverParameters) {
  EXPECT_EQ(json::parse(Serve("GET", "/api/v1/me/profile").body)["message"], "static");
  EXPECT_EQ(json::parse(Serve("GET", "/api/v1/me/abc/profile").body)["message"], "param abc");
  // The first segment equals the static one, but no static route continues from it, so matching
  // has to fall back to the parameter with the value "profile".
  EXPECT_EQ(json::parse(Serve("GET", "/api/v1/me/profile/profile").body)["message"], "param profile");
  // The encoded question mark stays part of the path, because the query is split off before
  // decoding.
  EXPECT_EQ(json::parse(Serve("GET", "/api/v1/me/items/i%3F1/parts/p%20q").body)["message"], "i?1|p q")
      << "parameters are percent-decoded";
}

TEST_F(Pipeline, TrailingSlashRedirectsWithoutTheChain) {
  CapturedLog log;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  // GET redirects with 301, while POST gets 307, which tells the client to repeat the same method
  // and body. The query string is carried over to the new location.
  const Case cases[] = {
      {"GET", "/health/", 301, "/health"},
      {"GET", "/api/v1/me/profile/?a=1", 301, "/api/v1/me/profile?a=1"},
      {"GET", "/api/v1/me/x1/profile/", 301, "/api/v1/me/x1/profile"},
      {"POST", "/api/v1/me/items/", 307, "/api/v1/me/items"},
  };
  for (const auto& c : cases) {
    auto r = Serve(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.headers.Get("Location"), c.location) << c.target;
    EXPECT_FALSE(r.headers.Get("debug-id")) << c.target;
    EXPECT_FALSE(r.headers.Get("Access-Control-Allow-Origin")) << c.target;
  }
  // The redirect is answered ahead of the middleware, so not even a completion line is logged.
  EXPECT_TRUE(log.Lines().empty());
  // The location is a URL again: what was encoded stays encoded, so nothing decoded reaches a header.
  auto encoded = Serve("GET", "/api/v1/me/X%0D%0ASet-Cookie:%20evil=1%3F/profile/");
  EXPECT_EQ(encoded.status, 301);
  EXPECT_EQ(encoded.headers.Get("Location"), "/api/v1/me/X%0D%0ASet-Cookie:%20evil=1%3F/profile");
  EXPECT_EQ(encoded.body.find('\r'), std::string::npos);
  EXPECT_EQ(Serve("GET", "/health%2F").headers.Get("Location"), "/health") << "a slash that arrived encoded";
  // A method the path has no route for is not redirected.
  EXPECT_EQ(Serve("PUT", "/api/v1/me/items/").status, 404);
}

TEST_F(Pipeline, UndecodablePathIsABadRequest) {
  // Three broken escapes: two characters that are not hex digits, a percent sign at the end, and
  // one with a single digit after it.
  for (const char* path : {"/api/v1/%zz", "/health%", "/health%4"}) {
    auto r = Serve("GET", path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_TRUE(r.headers.Get("Content-Type")->starts_with("text/plain")) << path;
  }
  EXPECT_EQ(Serve("GET", "/heal%74h").status, 200) << "an encoded letter is that letter";
}

TEST(EngineRoutes, RefuseAmbiguousRegistrations) {
  router::Engine engine;
  auto root = engine.Root();
  root.GET("/a/:id", [](HttpContext&) {});
  // Two names for the parameter in the same position would make it unclear which one a handler can
  // ask for, so the second is refused, just like the exact duplicate below.
  EXPECT_THROW(root.GET("/a/:other", [](HttpContext&) {}), std::logic_error);
  EXPECT_THROW(root.GET("/a/:id", [](HttpContext&) {}), std::logic_error);
  EXPECT_THROW(engine.Use([](HttpContext& c) { c.Next(); }), std::logic_error) << "global middleware comes first";
  // The refused registrations leave nothing behind in the count.
  EXPECT_EQ(engine.RouteCount(), 1u);
}

TEST(QueryText, IsParsedLeniently) {
  // A name without an equals sign gets an empty value, an invalid escape stays as written, and an
  // empty piece between two ampersands is dropped. Repeated names are kept in order, hence a list
  // of pairs and not a map.
  auto q = router::ParseQuery("a=1&flag&x=(*)&sp=a+b%20c&bad=%zz&&=v&a=2");
  std::vector<std::pair<std::string, std::string>> expected{{"a", "1"},     {"flag", ""}, {"x", "(*)"}, {"sp", "a b c"},
                                                             {"bad", "%zz"}, {"", "v"},    {"a", "2"}};
  EXPECT_EQ(q, expected);
  // With false as the second argument a plus sign stays a plus, as in a path; in the query above
  // it became a blank.
  EXPECT_EQ(router::PercentDecode("a+b%2Fc", false), "a+b/c");
  // Broken escapes give no value here, whereas ParseQuery keeps the raw text.
  EXPECT_FALSE(router::PercentDecode("%", false));
  EXPECT_FALSE(router::PercentDecode("%g1", false));
  EXPECT_EQ(router::StatusText(404), "Not Found");
  // A code without a known reason phrase gives an empty text, not an error.
  EXPECT_EQ(router::StatusText(299), "");
}

}  // namespace
}  // namespace korvane
