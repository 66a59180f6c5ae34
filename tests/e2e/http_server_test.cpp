#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <future>
#include <thread>

#include "internal/app/http_server.hpp"
#include "internal/app/request_parser.hpp"
#include "internal/db/query.hpp"
#include "internal/router/engine.hpp"
#include "internal/router/middleware.hpp"
#include "internal/router/answer.hpp"
#include "tests/support/test_env.hpp"

// The HTTP server in-process, with routes of the tests' own: slow requests during shutdown, busy
// workers, and the deadline a request carries to the database.
namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using router::HttpContext;

std::string KeepAliveGet(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// One client connection that sends what it is told and reads answers one by one (interim 1xx answers
// included), for what a fresh connection per request cannot show: pipelining, a body held back, a close.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The next answer; status 0 and `closed` when the server closed first or the time ran out.
  HttpAnswer Next(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto answer = Take()) return *answer;
      if (!ReadSome(until)) break;
    }
    HttpAnswer none;
    none.closed = true;
    return none;
  }
  // Reads raw bytes until `done` holds for what has arrived, the server closes, or the time runs out; the
  // bytes read are taken out of the client's buffer.
  std::string ReadRaw(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done(data_) && ReadSome(until)) {
    }
    return std::exchange(data_, std::string());
  }
  bool peer_closed() const { return peer_closed_; }
  // True once the server has closed the connection (EOF or reset) with nothing more to read.
  bool ClosedByServer(std::chrono::milliseconds timeout = 3s) {
    auto answer = Next(timeout);
    return answer.closed && peer_closed_ && data_.empty();
  }

 private:
  // One read into the buffer; false when the time ran out or the server closed.
  bool ReadSome(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      peer_closed_ = true;
      return false;
    }
    data_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<HttpAnswer> Take() {
    auto end = data_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    HttpAnswer answer;
    answer.status = std::atoi(data_.substr(9, 3).c_str());
    std::size_t length = 0;
    std::size_t at = data_.find("\r\n") + 2;
    while (at < end) {
      auto eol = data_.find("\r\n", at);
      std::string line = data_.substr(at, eol - at);
      at = eol + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
      answer.headers.emplace_back(name, value);
    }
    if (data_.size() < end + 4 + length) return std::nullopt;
    answer.body = data_.substr(end + 4, length);
    data_.erase(0, end + 4 + length);
    return answer;
  }
  int fd_;
  std::string data_;
  bool peer_closed_ = false;
};

std::string Post(const std::string& path, std::size_t length, const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         extra_headers + "\r\n";
}

// 16 MiB whose bytes change every 1000, so a piece sent twice, lost or out of order shows.
std::string BigBody() {
  std::string body(16 * 1024 * 1024, ' ');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i / 1000) % 26);
  return body;
}

// The body of a chunked answer (head included in `raw`); nullopt unless it is well framed and ended.
std::optional<std::string> Dechunk(const std::string& raw) {
  auto at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return std::nullopt;
  at += 4;
  std::string body;
  for (;;) {
    auto eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return std::nullopt;
    std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    if (size == 0) return raw.compare(at, std::string::npos, "\r\n") == 0 ? std::optional(body) : std::nullopt;
    if (raw.size() < at + size + 2 || raw.compare(at + size, 2, "\r\n") != 0) return std::nullopt;
    body.append(raw, at, size);
    at += size + 2;
  }
}

// A streamed body of `pieces` lines of 1000 bytes each ("000042 aaaa…"), counting what it was asked for;
// it fails instead of making line `fail_at`.
struct LineStream final : router::BodyStream {
  LineStream(int pieces, std::atomic<int>& made, int fail_at = -1) : pieces(pieces), made(made), fail_at(fail_at) {}
  Step Next(std::string& out) override {
    int n = made.load();
    if (n == fail_at) return Step::kFailed;
    if (n == pieces) return Step::kDone;
    std::string line = fmt::format("{:06} ", n);
    line.resize(999, static_cast<char>('a' + n % 26));
    out += line + "\n";
    made.fetch_add(1);
    return made.load() == pieces ? Step::kDone : Step::kMore;
  }
  static std::string Expected(int pieces) {
    std::string all;
    std::atomic<int> count{0};
    LineStream s(pieces, count);
    while (s.Next(all) == Step::kMore) {
    }
    return all;
  }
  int pieces;
  std::atomic<int>& made;
  int fail_at;
};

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
      router::RespondMessage(c, "held");
    }, {.run_inline = true});
    root.GET("/slow", [this](HttpContext& c) {
      entered_.fetch_add(1);
      std::this_thread::sleep_for(slow_for_);
      router::RespondMessage(c, "done");
    });
    // Answers the size of the body it took, on a worker; /upload takes up to 10 MiB.
    auto size = [](HttpContext& c) { router::RespondMessage(c, std::to_string(c.request().body.size())); };
    root.POST("/echo", size);
    // An answer larger than a socket takes at once, written from a worker.
    root.GET("/big", [](HttpContext& c) { c.Write(200, BigBody(), "text/plain"); });
    root.POST("/upload", size, {.body_limit = 10 * 1024 * 1024});
    // A streamed answer of ?lines=n lines, failing at ?fail=k.
    auto stream = [this](HttpContext& c) {
      int lines = std::stoi(c.Query("lines").value_or("3"));
      int fail = std::stoi(c.Query("fail").value_or("-1"));
      made_ = 0;
      c.WriteStream(200, std::make_shared<LineStream>(lines, made_, fail), "text/plain");
    };
    root.GET("/stream", stream);
    root.Handle("HEAD", "/stream", {stream});
    // A route behind a sign-in check of the tests' own: "Bearer good-<user>" passes.
    auto guarded = root.Group("/private", {[](HttpContext& c) {
                                if (!c.Header("Authorization").starts_with("Bearer good-")) {
                                  c.WriteJson(401, Json{{"error", "auth_error"}});
                                  return c.Abort();
                                }
                                c.Next();
                              }}).SignedIn();
    guarded.POST("/upload", size, {.body_limit = 10 * 1024 * 1024});
    root.GET("/db", [this](HttpContext& c) {
      auto deadline = c.Context().Deadline();
      if (!deadline) return router::RespondError(c, 500, "no deadline");
      auto rows = db::Query(*pool_, c.Context(), "SELECT pg_sleep(20)");
      if (!rows) return router::RespondServiceError(c, rows.error());
      router::RespondMessage(c, "slept");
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
  // The server's side of the tests' sign-in check.
  static app::HttpServerOptions WithSignIn(app::HttpServerOptions options) {
    options.signed_in_user = [](std::string_view authorization) -> std::optional<std::string> {
      if (!authorization.starts_with("Bearer good-")) return std::nullopt;
      return std::string(authorization.substr(12));
    };
    return options;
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
  std::atomic<int> made_{0};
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

TEST_F(InProcessServer, AFullWorkerQueueIsAnswered503AtOnceWhileTheLoopAnswersGoOn) {
  slow_for_ = 3s;
  app::HttpServerOptions options;
  options.workers = 1;
  options.max_queued = 1;
  Start(options);
  auto running = std::async(std::launch::async, [&] { return Http(port_, "GET", "/slow", {}, "", 10s); });
  WaitEntered(1);
  auto waiting = std::async(std::launch::async, [&] { return Http(port_, "GET", "/slow", {}, "", 10s); });
  std::this_thread::sleep_for(300ms);  // the second is in the queue

  auto started = std::chrono::steady_clock::now();
  auto refused = Http(port_, "GET", "/slow", {{"debug-id", "over"}}, "", 5s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"server busy","message":"","code":503})");
  EXPECT_EQ(refused.Header("debug-id"), "over") << "refused through the global chain";
  struct Case {
    std::string method, target;
    int status;
  };
  for (const Case& c : {Case{"GET", "/health", 200}, Case{"GET", "/nowhere", 404}, Case{"OPTIONS", "/slow", 204},
                        Case{"GET", "/slow/", 301}}) {
    EXPECT_EQ(Http(port_, c.method, c.target, {}, "", 5s).status, c.status) << c.method << " " << c.target;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "none of these waits for the worker";
  EXPECT_EQ(running.get().status, 200);
  EXPECT_EQ(waiting.get().status, 200);
}

TEST_F(InProcessServer, AQueuedRequestWhoseDeadlinePassedIsAnsweredWithoutRunning) {
  slow_for_ = 1500ms;
  app::HttpServerOptions options;
  options.workers = 1;
  options.request_timeout = 1s;
  Start(options);
  auto running = std::async(std::launch::async, [&] { return Http(port_, "GET", "/slow", {}, "", 10s); });
  WaitEntered(1);
  auto late = Http(port_, "GET", "/slow", {}, "", 10s);
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, R"({"error":"context deadline exceeded","message":"","code":503})");
  EXPECT_EQ(running.get().status, 200);
  EXPECT_EQ(entered_.load(), 1) << "the expired request never reached its handler";
}

TEST_F(InProcessServer, ConnectionsPastTheCapAreRefusedAndTheCapFreesAgain) {
  app::HttpServerOptions options;
  options.max_connections = 3;
  Start(options);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(open.back()->Send(KeepAliveGet("/health")));
    ASSERT_EQ(open.back()->Next().status, 200);
  }
  auto refused = Http(port_, "GET", "/health", {}, "", 3s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"too many connections","message":"","code":503})");
  open.back()->Close();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Http(port_, "GET", "/health", {}, "", 3s).status, 200) << "a closed connection frees its place";
}

TEST_F(InProcessServer, BodiesAreRefusedByTheRouteLimitBeforeTheyAreSent) {
  Start();
  const std::string kTooLarge = R"({"error":"request body too large","message":"","code":413})";
  struct Case {
    std::string what, head;
    int status;
  };
  const Case cases[] = {
      {"declared past the 2 MiB default", Post("/echo", 3'000'000), 413},
      {"declared past it, expecting 100-continue", Post("/echo", 3'000'000, "Expect: 100-continue\r\n"), 413},
      {"declared past the upload route's 10 MiB", Post("/upload", 11 * 1024 * 1024), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.head));  // the body is never sent
    auto answer = client.Next(2s);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, kTooLarge);
    EXPECT_EQ(answer.Header("Connection"), "close");
  }
  {
    SCOPED_TRACE("a chunked body, refused once it passes the limit");
    Client client(port_);
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    for (int i = 0; i < 3; ++i) client.Send(chunk);
    auto answer = client.Next(3s);
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, kTooLarge);
  }
  {
    SCOPED_TRACE("a body the route takes is invited with 100 Continue");
    Client client(port_);
    std::size_t size = 3'000'000;
    ASSERT_TRUE(client.Send(Post("/upload", size, "Expect: 100-continue\r\n")));
    EXPECT_EQ(client.Next(2s).status, 100);
    ASSERT_TRUE(client.Send(std::string(size, 'u')));
    auto answer = client.Next(5s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"message":"3000000"})");
  }
}

TEST_F(InProcessServer, BodiesPastTheMemoryBudgetAreRefusedNotBuffered) {
  app::HttpServerOptions options;
  options.body_budget = 3 * 1024 * 1024;
  Start(options);
  const std::size_t kBody = 1536 * 1024;
  // Two bodies on their way hold the whole budget; a third is refused before it is read.
  Client first(port_), second(port_), third(port_);
  ASSERT_TRUE(first.Send(Post("/upload", kBody) + std::string(1000, 'a')));
  ASSERT_TRUE(second.Send(Post("/upload", kBody)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(third.Send(Post("/upload", kBody)));
  auto refused = third.Next(2s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"server busy","message":"","code":503})");
  // A chunked body takes its share as it arrives.
  Client chunked(port_);
  ASSERT_TRUE(chunked.Send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n"));
  EXPECT_EQ(chunked.Next(2s).status, 503);

  // Once a body is served its share is back.
  ASSERT_TRUE(first.Send(std::string(kBody - 1000, 'a')));
  EXPECT_EQ(first.Next(5s).body, R"({"message":"1572864"})");
  Client fourth(port_);
  ASSERT_TRUE(fourth.Send(Post("/upload", kBody) + std::string(kBody, 'b')));
  EXPECT_EQ(fourth.Next(5s).status, 200);
}

TEST_F(InProcessServer, PipelinedRequestsAreAllAnsweredInOrder) {
  slow_for_ = 0ms;
  Start();
  Client client(port_);
  std::string requests;
  for (int i = 0; i < 40; ++i)
    requests += "GET " + std::string(i % 2 ? "/slow" : "/health") + " HTTP/1.1\r\nHost: x\r\ndebug-id: " +
                std::to_string(i) + "\r\n\r\n";
  ASSERT_TRUE(client.Send(requests));
  for (int i = 0; i < 40; ++i) {
    auto answer = client.Next(5s);
    ASSERT_EQ(answer.status, 200) << "answer " << i;
    EXPECT_EQ(answer.Header("debug-id"), std::to_string(i));
  }
}

TEST_F(InProcessServer, ShutdownAnswersEveryRequestAlreadyReadAndClosesIdleConnections) {
  slow_for_ = 500ms;
  app::HttpServerOptions options;
  options.workers = 4;
  Start(options);
  Client pipelined(port_), partial(port_), idle(port_);
  ASSERT_TRUE(idle.Send(KeepAliveGet("/health")));
  ASSERT_EQ(idle.Next().status, 200);
  ASSERT_TRUE(pipelined.Send(KeepAliveGet("/slow") + KeepAliveGet("/slow")));
  ASSERT_TRUE(partial.Send("GET /slow HTTP/1.1\r\nHo"));
  WaitEntered(1);

  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(10s); });
  EXPECT_TRUE(idle.ClosedByServer(3s)) << "an idle kept-alive connection is closed at once";
  ASSERT_TRUE(partial.Send("st: x\r\n\r\n"));
  auto first = pipelined.Next(), second = pipelined.Next(), rest = partial.Next();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200) << "the request already read behind it is answered too";
  EXPECT_EQ(second.Header("Connection"), "close");
  EXPECT_EQ(rest.status, 200) << "a request begun before the signal is read to its end and answered";
  EXPECT_EQ(rest.Header("Connection"), "close");
  auto stopped = shutdown.get();
  EXPECT_TRUE(stopped) << stopped.error().message();
}

TEST_F(InProcessServer, AnAnswerTheSocketCannotTakeAtOnceArrivesWholeAndTheConnectionGoesOn) {
  Start();
  Client client(port_);
  ASSERT_TRUE(client.Send(KeepAliveGet("/big")));
  std::this_thread::sleep_for(300ms);  // not reading: the socket fills before the answer is out
  auto answer = client.Next(10s);
  ASSERT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body == BigBody()) << "an answer of " << answer.body.size() << " bytes differs";
  ASSERT_TRUE(client.Send(KeepAliveGet("/health")));
  EXPECT_EQ(client.Next().status, 200);
}

TEST_F(InProcessServer, StalledAndIdleConnectionsAreClosedButARequestBeingServedIsNot) {
  slow_for_ = 2500ms;
  app::HttpServerOptions options;
  options.read_timeout = 1s;
  options.idle_timeout = 1s;
  Start(options);
  Client stalled(port_), idle(port_), served(port_);
  ASSERT_TRUE(stalled.Send("GET /health HTTP/1.1\r\nHo"));
  ASSERT_TRUE(idle.Send(KeepAliveGet("/health")));
  ASSERT_EQ(idle.Next().status, 200);
  ASSERT_TRUE(served.Send(KeepAliveGet("/slow")));
  EXPECT_TRUE(stalled.ClosedByServer(4s)) << "a request that stopped arriving";
  EXPECT_TRUE(idle.ClosedByServer(4s)) << "a kept-alive connection with no next request";
  EXPECT_EQ(served.Next(5s).status, 200) << "a handler running past both timeouts keeps its connection";
  ASSERT_TRUE(served.Send(KeepAliveGet("/health")));
  EXPECT_EQ(served.Next().status, 200);
}

// Descriptors run out while a client waits in the backlog; once some are free again, it is served.
TEST_F(InProcessServer, AcceptingResumesOnceDescriptorsAreFreeAgain) {
  Start();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  auto restore = [&] {
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  };
  std::size_t in_use = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++in_use;
    ::closedir(dir);
  }
  // The sanitizers check the type of a formatting buffer the first time one is used, and that check takes
  // a descriptor of its own: a line is formatted here, before the descriptors run out, as a running server
  // has long done by then.
  (void)fmt::format("{} descriptors in use", in_use);
  rlimit low = saved;
  low.rlim_cur = in_use + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ::close(fillers.back());  // room for the client's own socket, none for the server's side
  fillers.pop_back();
  Client waiting(port_);
  if (!waiting.connected()) {
    restore();
    FAIL() << "could not connect";
  }
  waiting.Send(KeepAliveGet("/health"));
  auto early = waiting.Next(500ms);
  EXPECT_TRUE(early.closed) << "no descriptor to accept with, yet answered " << early.status;
  restore();
  EXPECT_EQ(waiting.Next(3s).status, 200) << "the waiting client is accepted once descriptors are free";
  EXPECT_EQ(Http(port_, "GET", "/health", {}, "", 3s).status, 200);
}

TEST_F(InProcessServer, ARequestCarriesItsDeadlineToTheDatabase) {
  pool_ = TestDatabase::Get().NewPool(2);
  app::HttpServerOptions options;
  options.request_timeout = 1s;
  Start(options);
  auto started = std::chrono::steady_clock::now();
  auto answer = Http(port_, "GET", "/db", {}, "", 15s);
  auto elapsed = std::chrono::steady_clock::now() - started;
  // A database that did not answer in time is unavailable, not a fault of the request.
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(answer.body, R"({"error":"service unavailable","message":"","code":503})");
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 4s) << "a database that does not answer costs at most the request's time";
  // The pool recovers: the statement was cancelled and its connection replaced.
  auto rows = db::Query(*pool_, appcontext::Context(), "SELECT 1");
  EXPECT_TRUE(rows) << rows.error().message();
}

// Every framing rule is ours: each row is a request that must be refused with its status and the
// connection closed, so that nothing after it (another client's request behind a proxy that frames the
// bytes differently) is read as a request of its own; the last rows are lawful forms that are served.
TEST_F(InProcessServer, FramingRulesAreEnforcedAndAFaultClosesTheConnection) {
  using namespace std::string_literals;
  slow_for_ = 0ms;
  Start();
  const std::string kSmuggled = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  auto chunked = [](const std::string& body, const std::string& te = "chunked") {
    return "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + te + "\r\n\r\n" + body;
  };
  auto get_with = [](const std::string& field) { return "GET /health HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n"; };
  struct Case {
    std::string what, bytes;
    int status;
    std::string body = "";  // the echo's answer to the rows that are served
  };
  const Case cases[] = {
      {"a blank before the colon of Content-Length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length : 35\r\n\r\n" + kSmuggled, 400},
      {"a blank before the colon of Transfer-Encoding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
      {"a non-token byte in a field name", get_with("X-A@b: 1"), 400},
      {"a field without a name", get_with(": 1"), 400},
      {"Content-Length with Transfer-Encoding", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two different Content-Lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"a Content-Length list", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 2\r\n\r\nab", 400},
      {"a signed Content-Length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: +2\r\n\r\nab", 400},
      {"a coding other than chunked", chunked("0\r\n\r\n", "gzip"), 400},
      {"chunked not the last coding", chunked("0\r\n\r\n", "chunked, gzip"), 400},
      {"chunked twice", chunked("0\r\n\r\n", "chunked, chunked"), 400},
      {"chunked on HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunk data not followed by CRLF", chunked("2\r\n{}XY0\r\n\r\n" + kSmuggled), 400},
      {"a blank after the chunk size", chunked("2 \r\n{}\r\n0\r\n\r\n"), 400},
      {"a letter after the chunk size", chunked("2x\r\n{}\r\n0\r\n\r\n"), 400},
      {"a chunk size past 64 bits", chunked("10000000000000002\r\n{}\r\n0\r\n\r\n"), 400},
      {"a control byte in a chunk extension", chunked("2;a=\x01\r\n{}\r\n0\r\n\r\n"), 400},
      {"a control byte in the last chunk's extension", chunked("2\r\n{}\r\n0;\x7f\r\n\r\n"), 400},
      {"an obs-fold line", get_with("X-A: 1\r\n  more"), 400},
      {"a bare CR in a field value", get_with("X-A: a\rb"), 400},
      {"a NUL in a field value", get_with("X-A: a\0b"s), 400},
      {"a bare LF ending a field", "GET /health HTTP/1.1\r\nHost: x\nX-A: 1\r\n\r\n", 400},
      {"Upgrade", get_with("Connection: Upgrade\r\nUpgrade: websocket"), 400},
      {"CONNECT", "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/2.0", "GET /health HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"HTTP/1.2", "GET /health HTTP/1.2\r\nHost: x\r\n\r\n", 505},
      {"a version that is no version", "GET /health HTTP/1.10\r\nHost: x\r\n\r\n", 400},
      {"two blanks in the request line", "GET  /health HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      // Lawful forms, served on a connection that stays open.
      {"a chunk extension, blanks before it", chunked("2 ;a=b\r\n{}\r\n1;q=\"x y\"\r\n!\r\n0\r\n\r\n"), 200, R"({"message":"3"})"},
      {"the coding in capitals, trailer fields", chunked("2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n", "Chunked"), 200, R"({"message":"2"})"},
      {"the same Content-Length twice", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 200, R"({"message":"2"})"},
      {"HTTP/1.0 without Host", "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}", 200, R"({"message":"2"})"},
      {"an empty line before the request", "\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n!", 200, R"({"message":"1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.bytes));
    auto answer = client.Next(3s);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(answer.Header("Connection"), "close");
      EXPECT_TRUE(client.ClosedByServer()) << "nothing after the refused request is read as a request";
    } else {
      EXPECT_EQ(answer.body, c.body);
      ASSERT_TRUE(client.Send(KeepAliveGet("/health")));
      EXPECT_EQ(client.Next().status, 200) << "the connection goes on";
    }
  }
  EXPECT_EQ(RawHttp(port_, "GET /health HTTP/2.0\r\nHost: x\r\n\r\n").body,
            R"({"error":"http version not supported","message":"","code":505})");
  // A head past a limit is refused as the route's refusals are, through the global chain.
  std::string many = "GET /health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 300; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  for (const auto& [bytes, status] : {std::pair{many + "\r\n", 431},
                                      std::pair{"GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414}}) {
    auto refused = RawHttp(port_, bytes);
    EXPECT_EQ(refused.status, status);
    EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "*");
  }
}

// A head must be whole within its deadline however its bytes trickle in, and a body must keep a
// minimum pace once its first window has passed; a body cut for it gives its share back at once.
TEST_F(InProcessServer, SlowHeadsAndBodiesAreCutAndTheirShareGivenBack) {
  app::HttpServerOptions options;
  options.head_timeout = 1s;
  options.body_window = 1s;
  options.body_min_rate = 16 * 1024;
  options.body_budget = 256 * 1024;
  Start(options);
  const std::size_t kBody = 200 * 1024;

  auto started = std::chrono::steady_clock::now();
  Client slow_head(port_), slow_body(port_);
  ASSERT_TRUE(slow_body.Send(Post("/upload", kBody)));
  std::string head = KeepAliveGet("/health");
  for (int i = 0; i < 12; ++i) {  // a byte of the head and a KiB of the body every 200 ms, for 2.4 s
    slow_head.Send(head.substr(static_cast<std::size_t>(i), 1));
    slow_body.Send(std::string(1024, 'b'));
    std::this_thread::sleep_for(200ms);
    if (i == 2) {
      Client other(port_);
      ASSERT_TRUE(other.Send(Post("/upload", kBody) + std::string(kBody, 'o')));
      EXPECT_EQ(other.Next(2s).status, 503) << "the slow body holds the budget for now";
    }
  }
  auto answer = slow_body.Next(1s);
  EXPECT_EQ(answer.status, 408);
  EXPECT_EQ(answer.body, R"({"error":"request body too slow","message":"","code":408})");
  EXPECT_TRUE(slow_head.ClosedByServer(1s)) << "the head's deadline runs from its first byte";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);

  Client next(port_);
  ASSERT_TRUE(next.Send(Post("/upload", kBody) + std::string(kBody, 'n')));
  EXPECT_EQ(next.Next(2s).body, R"({"message":"204800"})") << "the cut body's share is back";

  // A body slower than the socket but above the pace goes through, over several windows.
  Client steady(port_);
  ASSERT_TRUE(steady.Send(Post("/upload", 60 * 1024)));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(steady.Send(std::string(10 * 1024, 's')));
  }
  EXPECT_EQ(steady.Next(2s).body, R"({"message":"61440"})");
}

// A body for a route that needs sign-in is taken only with a good token, decided at the head: without
// one the route's own sign-in answer comes before a byte of the body is read or reserved. Bodies of one
// user hold at most their share of the budget, and anonymous ones a share of their own.
TEST_F(InProcessServer, BodiesNeedTheirSenderSignedInAtTheHeadAndStayWithinTheirShares) {
  app::HttpServerOptions options = WithSignIn({});
  options.body_budget = 4 * 1024 * 1024;  // a quarter for one user, a sixteenth for anonymous bodies
  Start(options);
  auto upload = [](const std::string& path, std::size_t length, const std::string& token) {
    return Post(path, length, token.empty() ? "" : "Authorization: Bearer " + token + "\r\n");
  };
  // Over the budget or not: the token is what is decided first.
  for (const std::string& token : {std::string(), std::string("bad")}) {
    SCOPED_TRACE("token '" + token + "'");
    Client client(port_);
    ASSERT_TRUE(client.Send(upload("/private/upload", 8 * 1024 * 1024, token) + "{\"partial"));
    auto answer = client.Next(2s);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, R"({"error":"auth_error"})") << "the route's own sign-in answer";
    EXPECT_EQ(answer.Header("Connection"), "close");
  }
  {
    Client client(port_);
    ASSERT_TRUE(client.Send(Post("/private/upload", 1024, "Expect: 100-continue\r\n")));
    EXPECT_EQ(client.Next(2s).status, 401) << "no 100 Continue for a body that will not be taken";
  }

  const std::size_t kMiB = 1024 * 1024;
  Client first(port_), second(port_), other_user(port_), anonymous(port_), anonymous_small(port_);
  ASSERT_TRUE(first.Send(upload("/private/upload", kMiB, "good-u1") + "x"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(second.Send(upload("/private/upload", 1024, "good-u1")));
  EXPECT_EQ(second.Next(2s).status, 503) << "u1 holds its quarter already";
  ASSERT_TRUE(other_user.Send(upload("/private/upload", kMiB, "good-u2") + std::string(kMiB, 'y')));
  EXPECT_EQ(other_user.Next(5s).body, R"({"message":"1048576"})") << "another user is not held up";
  ASSERT_TRUE(anonymous.Send(upload("/upload", 300 * 1024, "good-u2")));
  EXPECT_EQ(anonymous.Next(2s).status, 503) << "a body of a route without sign-in draws on the anonymous share";
  ASSERT_TRUE(anonymous_small.Send(upload("/upload", 200 * 1024, "") + std::string(200 * 1024, 'a')));
  EXPECT_EQ(anonymous_small.Next(5s).body, R"({"message":"204800"})");
  ASSERT_TRUE(first.Send(std::string(kMiB - 1, 'x')));
  EXPECT_EQ(first.Next(5s).body, R"({"message":"1048576"})");
  Client again(port_);
  ASSERT_TRUE(again.Send(upload("/private/upload", kMiB, "good-u1") + std::string(kMiB, 'z')));
  EXPECT_EQ(again.Next(5s).status, 200) << "u1's share is back once its body is served";
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

// The real server: an upload to a route behind sign-in, declared near its limit, gets the
// guard's own answer at its head, and the connection closes with the body never read.
TEST(FrontDoor, AnUploadWithoutAGoodTokenGetsTheGuardsAnswerAtItsHead) {
  ServerProcess server;
  ASSERT_TRUE(server.Listening()) << server.Stderr();
  struct Case {
    std::string authorization, message;
  };
  const Case cases[] = {
      {"", "Authorization token is required"},
      {"Authorization: Bearer a.b.c\r\n", "Invalid or expired token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Client client(server.port());
    ASSERT_TRUE(client.Send("POST /api/v1/files/documents HTTP/1.1\r\nHost: x\r\nContent-Length: 15000000\r\n"
                            "Content-Type: multipart/form-data; boundary=b\r\n" + c.authorization + "\r\n--b"));
    auto answer = client.Next(2s);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, R"({"error":"auth_error","message":")" + c.message +
                               R"(","details":{"entity":"auth_handler"},"code":401})");
    EXPECT_EQ(answer.Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

// The parser adapter alone, fed as a connection feeds it (the bytes it did not take come again with the
// next ones): however a request is cut into reads, the outcome is the one of the request read whole.
struct ParseOutcome {
  int status = 0;  // 200 complete, 0 incomplete, else the refusal's status
  std::string method, path, query, body;
  bool operator==(const ParseOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ParseOutcome& o) {
  return os << o.status << " " << o.method << " " << o.path << "?" << o.query << " [" << o.body << "]";
}

class CollectBody final : public app::BodySink {
 public:
  explicit CollectBody(std::string& body) : body_(body) {}
  std::optional<app::Refusal> OnChunk(std::uint64_t) override { return std::nullopt; }
  std::optional<app::Refusal> OnBody(std::string_view bytes) override {
    body_.append(bytes);
    return std::nullopt;
  }

 private:
  std::string& body_;
};

ParseOutcome ParseInPieces(const std::vector<std::string>& pieces) {
  app::RequestParser parser;
  router::HttpRequest request;
  CollectBody sink(request.body);
  parser.Begin(&request);
  std::string buffer;
  std::size_t at = 0;
  auto done = [&](int status) {
    return ParseOutcome{status, request.method, request.raw_path, request.raw_query, request.body};
  };
  for (const auto& piece : pieces) {
    buffer += piece;
    for (;;) {
      std::size_t taken = 0;
      auto step = parser.Feed(buffer.data() + at, buffer.size() - at, taken);
      at += taken;
      if (step == app::RequestParser::Step::kRefused) {
        ParseOutcome refused;
        refused.status = parser.refusal().status;
        return refused;
      }
      if (step == app::RequestParser::Step::kComplete) return done(200);
      if (step == app::RequestParser::Step::kHead) {
        if (!parser.in_body()) return done(200);
        parser.SetSink(&sink);
        continue;
      }
      break;
    }
  }
  return ParseOutcome{};
}

TEST(RequestParser, AnyCutIntoTwoReadsParsesAsTheWhole) {
  using namespace std::string_literals;
  const std::string requests[] = {
      "GET /a/b?x=1&y=%20#frag HTTP/1.1\r\nHost: x\r\nX-A: v  \r\n\r\n",
      "GET http://h/p?q HTTP/1.0\r\n\r\n",
      "\r\nPOST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
      "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
      "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XY0\r\n\r\n",
      "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2 \r\n{}\r\n0\r\n\r\n",
      "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello",
      "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  2\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s,
      "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n",
      "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
  };
  for (const auto& bytes : requests) {
    SCOPED_TRACE(bytes);
    ParseOutcome whole = ParseInPieces({bytes});
    EXPECT_NE(whole.status, 0) << "a whole request has an outcome";
    for (std::size_t cut = 1; cut < bytes.size(); ++cut)
      ASSERT_EQ(ParseInPieces({bytes.substr(0, cut), bytes.substr(cut)}), whole) << "cut at " << cut;
  }
  EXPECT_EQ(ParseInPieces({requests[0]}), (ParseOutcome{200, "GET", "/a/b", "x=1&y=%20", ""}));
  EXPECT_EQ(ParseInPieces({requests[3]}).body, "abcde");
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

TEST_F(InProcessServer, AStreamedAnswerArrivesChunkedWholeAndTheConnectionGoesOn) {
  Start();
  Client client(port_);
  for (int lines : {0, 1, 3000}) {  // nothing, less than a piece, many pieces
    ASSERT_TRUE(client.Send(KeepAliveGet("/stream?lines=" + std::to_string(lines))));
    auto raw = client.ReadRaw([](const std::string& d) { return d.ends_with("\r\n0\r\n\r\n"); });
    EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << lines;
    EXPECT_EQ(raw.find("\r\nContent-Length:"), std::string::npos) << lines;
    auto body = Dechunk(raw);
    ASSERT_TRUE(body) << "badly framed with " << lines << " lines";
    EXPECT_TRUE(*body == LineStream::Expected(lines)) << lines << " lines, got " << body->size() << " bytes";
  }
  ASSERT_TRUE(client.Send(KeepAliveGet("/health")));
  EXPECT_EQ(client.Next().status, 200);
}

TEST_F(InProcessServer, AStreamIsMadeOnlyAsFastAsTheClientReadsIt) {
  Start();
  Client client(port_);
  constexpr int kLines = 50000;  // 50 MB, far more than the sockets' buffers hold
  ASSERT_TRUE(client.Send(KeepAliveGet("/stream?lines=" + std::to_string(kLines))));
  auto first = client.ReadRaw([](const std::string& d) { return d.size() > 100000; });
  std::this_thread::sleep_for(500ms);
  int held = made_.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(made_.load(), held) << "the producer went on while nobody read";
  EXPECT_LT(held, 20000) << "more was made than the sockets and one piece hold";
  auto rest = first + client.ReadRaw([](const std::string& d) { return d.ends_with("\r\n0\r\n\r\n"); }, 60s);
  auto body = Dechunk(rest);
  ASSERT_TRUE(body);
  EXPECT_TRUE(*body == LineStream::Expected(kLines));
}

TEST_F(InProcessServer, AStreamThatFailsIsCutAndAnHttp10StreamEndsWithTheClose) {
  Start();
  Client failing(port_);
  ASSERT_TRUE(failing.Send(KeepAliveGet("/stream?lines=500&fail=200")));
  auto raw = failing.ReadRaw([](const std::string&) { return false; });
  EXPECT_TRUE(failing.peer_closed());
  EXPECT_FALSE(Dechunk(raw)) << "a failed body must not look complete";
  EXPECT_NE(raw.find("000100 "), std::string::npos) << "the pieces made before the failure are sent";

  Client old(port_);
  ASSERT_TRUE(old.Send("GET /stream?lines=100 HTTP/1.0\r\n\r\n"));
  raw = old.ReadRaw([](const std::string&) { return false; });
  EXPECT_TRUE(old.peer_closed());
  auto at = raw.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(raw.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(raw.substr(at + 4) == LineStream::Expected(100));

  Client head(port_);
  ASSERT_TRUE(head.Send("HEAD /stream?lines=100 HTTP/1.1\r\nHost: x\r\n\r\n"));
  raw = head.ReadRaw([](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
  EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << "a HEAD answer has no body";
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << "but the head of the GET";
  EXPECT_EQ(made_.load(), 0);
  ASSERT_TRUE(head.Send(KeepAliveGet("/health")));
  EXPECT_EQ(head.Next().status, 200);
}

}  // namespace
}  // namespace korvane::testing
