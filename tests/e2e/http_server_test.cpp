#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/app/http_server.hpp"
#include "internal/db/query.hpp"
#include "internal/router/engine.hpp"
#include "internal/router/middleware.hpp"
#include "internal/util/response.hpp"
#include "tests/support/test_env.hpp"

// The HTTP server in-process, with routes of the tests' own: slow requests during shutdown, busy
// workers, and the deadline a request carries to the database.
namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using router::HttpContext;

std::string KeepAliveGet(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

class InProcessServer : public ::testing::Test {
 protected:
  InProcessServer() {
    using namespace router::middleware;
    // A step ahead of the guard that faults on demand: what a throw outside Recover does.
    engine_.Use([](HttpContext& c) {
      if (!c.Header("x-fault").empty()) throw std::runtime_error("fault outside the guard");
      c.Next();
    });
    for (auto* m : {JsonAPI, CorrelationID, Recover, HTTPStatLogger, PopulateContext, CORS}) engine_.Use(m);
    auto root = engine_.Root();
    root.GET("/health", [](HttpContext& c) { c.Write(200, R"({"status":"Healthy!!"})"); }, {.run_inline = true});
    // Holds its event loop: nothing else on that loop runs meanwhile.
    root.GET("/hold-loop", [this](HttpContext& c) {
      entered_.fetch_add(1);
      std::this_thread::sleep_for(slow_for_);
      util::RespondMessage(c, "held");
    }, {.run_inline = true});
    root.GET("/slow", [this](HttpContext& c) {
      entered_.fetch_add(1);
      std::this_thread::sleep_for(slow_for_);
      util::RespondMessage(c, "done");
    });
    root.GET("/db", [this](HttpContext& c) {
      auto deadline = c.Context().Deadline();
      if (!deadline) return util::RespondError(c, 500, "no deadline");
      auto rows = db::Query(*pool_, c.Context(), "SELECT pg_sleep(20)");
      if (!rows) return util::RespondServiceError(c, rows.error());
      util::RespondMessage(c, "slept");
    });
  }
  ~InProcessServer() override { server_.reset(); }

  void Start(app::HttpServerOptions options = {}) {
    port_ = FreePort();
    options.port = std::to_string(port_);
    server_ = std::make_unique<app::HttpServer>(engine_, options);
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().message();
  }
  void WaitEntered(int count) {
    for (int i = 0; i < 500 && entered_.load() < count; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(entered_.load(), count);
  }

  router::Engine engine_;
  std::unique_ptr<app::HttpServer> server_;
  std::shared_ptr<db::Pool> pool_;
  int port_ = 0;
  std::atomic<int> entered_{0};
  std::chrono::milliseconds slow_for_{1500};
};

TEST_F(InProcessServer, ShutdownAnswersTheRequestInFlightThenStops) {
  Start();
  auto slow = std::async(std::launch::async, [&] { return RawHttp(port_, KeepAliveGet("/slow"), 10s); });
  WaitEntered(1);
  auto started = std::chrono::steady_clock::now();
  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(30s); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Http(port_, "GET", "/health", {}, "", 1s).status, 0) << "no new connections while draining";

  auto answer = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"message":"done"})");
  EXPECT_EQ(answer.Header("Connection"), "close");
  auto stopped = shutdown.get();
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(InProcessServer, ShutdownOutlastsALoopThatIsLateToCloseItsAcceptor) {
  // The loop is busy longer than any fixed wait for its acceptor to close; the closing task that runs
  // afterwards must find alive everything it signals.
  slow_for_ = 6s;
  Start();
  auto held = std::async(std::launch::async, [&] { return RawHttp(port_, KeepAliveGet("/hold-loop"), 15s); });
  WaitEntered(1);
  auto stopped = server_->Shutdown(30s);
  EXPECT_TRUE(stopped) << stopped.error().message();
  auto answer = held.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Connection"), "close");
}

TEST_F(InProcessServer, AFaultOutsideTheGuardIsAnswered500AndServingGoesOn) {
  slow_for_ = 0ms;
  Start();
  for (const char* path : {"/slow", "/health", "/nowhere"}) {  // on a worker, on the loop, no route
    SCOPED_TRACE(path);
    auto answer = Http(port_, "GET", path, {{"x-fault", "1"}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body,
              R"({"success":false,"data":null,"errors":[{"code":"900","entity":"","cause":"fault outside the guard"}]})");
    EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  }
  EXPECT_EQ(Http(port_, "GET", "/health").status, 200);
  EXPECT_EQ(Http(port_, "GET", "/slow").status, 200);
}

TEST_F(InProcessServer, ShutdownWithNothingInFlightIsImmediate) {
  Start();
  ASSERT_EQ(Http(port_, "GET", "/health").status, 200);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Shutdown(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(InProcessServer, ShutdownPastItsDeadlineReportsIt) {
  slow_for_ = 1500ms;
  Start();
  // Its answer never comes: the server stopped before the handler returned.
  auto slow = std::async(std::launch::async, [&] { return RawHttp(port_, KeepAliveGet("/slow"), 2s); });
  WaitEntered(1);
  auto started = std::chrono::steady_clock::now();
  auto stopped = server_->Shutdown(300ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  slow.get();
}

TEST_F(InProcessServer, BusyWorkersDoNotStopAcceptingOrTheInlineRoutes) {
  slow_for_ = 700ms;
  app::HttpServerOptions options;
  options.workers = 1;
  Start(options);
  auto first = std::async(std::launch::async, [&] { return Http(port_, "GET", "/slow", {}, "", 10s); });
  WaitEntered(1);
  auto second = std::async(std::launch::async, [&] { return Http(port_, "GET", "/slow", {}, "", 10s); });
  auto started = std::chrono::steady_clock::now();
  auto health = Http(port_, "GET", "/health", {}, "", 5s);
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "answered while the only worker is busy";
  auto none = Http(port_, "GET", "/nowhere", {}, "", 5s);
  EXPECT_EQ(none.status, 404) << "no-route answers do not wait for a worker either";
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200) << "the queued request runs when the worker is free";
}

TEST_F(InProcessServer, ARequestCarriesItsDeadlineToTheDatabase) {
  pool_ = TestDatabase::Get().NewPool(2);
  app::HttpServerOptions options;
  options.request_timeout = 1s;
  Start(options);
  auto started = std::chrono::steady_clock::now();
  auto answer = Http(port_, "GET", "/db", {}, "", 15s);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(answer.body, R"({"error":"context deadline exceeded","message":"","code":500})");
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 4s) << "a database that does not answer costs at most the request's time";
  // The pool recovers: the statement was cancelled and its connection replaced.
  auto rows = db::Query(*pool_, appcontext::Context(), "SELECT 1");
  EXPECT_TRUE(rows) << rows.error().message();
}

}  // namespace
}  // namespace korvane::testing
