/*
 * Sends broken, oversized and oddly encoded requests to a running server process, and checks both
 * the answer and that the process lives on. The first three tests work through their inputs one at
 * a time over RawHttp or Http and probe /health after each, so a failure names the input that
 * caused it. The last test holds many plain sockets open at once and times ordinary requests
 * beside them.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/support/test_env.hpp"

// Hostile and broken requests against the real binary: each gets a clear answer or a closed connection,
// the process survives, and the next request is served.
namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

// gtest builds a new fixture object for each test, so server_ is a new process each time and
// damage done in one test cannot carry into the next.
class BadInput : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running; the server's stderr is printed as the
  // reason.
  void SetUp() override { ASSERT_TRUE(server_.Listening()) << server_.Stderr(); }
  // Two separate checks: a fresh request must be answered 200 within its time limit, and Wait(0ms)
  // must be false, which it is while the process still runs.
  void ExpectStillServing(const std::string& after) {
    auto health = Http(server_.port(), "GET", "/health", {}, "", 5s);
    EXPECT_EQ(health.status, 200) << "after " << after;
    EXPECT_FALSE(server_.Wait(0ms)) << "the server died after " << after << ": " << server_.Stderr();
  }
  // A clear answer is a client error; a 5xx or no answer at all after a complete request is not.
  static void ExpectRefusal(const HttpAnswer& a, const std::string& what) {
    // A closed connection already counts as a refusal, so the status is not looked at.
    if (a.closed) return;
    EXPECT_GE(a.status, 400) << what;
    EXPECT_LT(a.status, 500) << what;
  }
  ServerProcess server_;
};

TEST_F(BadInput, MalformedRequestsAreRefusedOrClosed) {
  using namespace std::string_literals;
  // A nonzero status takes precedence over may_be_served; with neither set, the case needs a 4xx
  // or a close.
  struct Case {
    std::string what;
    std::string bytes;
    bool may_be_served = false;  // forms a lenient parser may read as a proper request
    int status = 0;              // when set, the one answer
  };
  // The s suffix keeps a literal's full length. Without it the string would be built from a char
  // pointer and end at the first NUL, so "GET /hea\0lth" would send only "GET /hea".
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n"},
      {"no version", "GET /health\r\n\r\n", true},
      {"unknown version", "GET /health HTTP/7.3\r\nHost: x\r\n\r\n", false, 505},
      {"header without colon", "GET /health HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n"},
      {"space in header name", "GET /health HTTP/1.1\r\nHost: x\r\nBad Name: 1\r\n\r\n", true},
      {"NUL in the request line", "GET /hea\0lth HTTP/1.1\r\nHost: x\r\n\r\n"s},
      {"bare LF lines", "GET /health HTTP/1.1\nHost: x\n\n", true},
      {"non-numeric length", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n"},
      {"negative length", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"},
      {"two different lengths", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde"},
      {"length and chunked", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"broken chunk size", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"binary noise", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s + std::string(200, '\xee')},
      {"request line of blanks", "          \r\n\r\n"},
      {"absolute form target", "GET http://127.0.0.1/health HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"asterisk target", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    auto a = RawHttp(server_.port(), c.bytes, 3s);
    // The closed flag is not consulted here: the exact status is required.
    if (c.status) {
      EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    } else if (!a.closed) {
      // The upper bound holds for lenient cases too: a 200 or a redirect passes for them, a 500
      // does not.
      EXPECT_LT(a.status, 500) << c.what << ": " << a.body;
      if (!c.may_be_served) {
        EXPECT_GE(a.status, 400) << c.what;
      }
    }
    ExpectStillServing(c.what);
  }
}

TEST_F(BadInput, OversizedPartsAreRefusedOrClosed) {
  struct Case {
    std::string what;
    std::string bytes;
  };
  std::string huge_header = "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n";
  std::string many_headers = "GET /health HTTP/1.1\r\nHost: x\r\n";
  // Tests the number of fields, not their size: X-H0 to X-H999 add only 10890 bytes, far less than
  // the 200 KiB header above.
  for (int i = 0; i < 1000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  std::string long_url = "GET /health?" + std::string(200 * 1024, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string long_name = "GET /health HTTP/1.1\r\nHost: x\r\n" + std::string(64 * 1024, 'N') + ": v\r\n\r\n";
  // Only 1024 of the announced 1000000000 bytes follow, so the body never completes and the server
  // cannot wait for its end before refusing.
  std::string declared_huge = "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n" + std::string(1024, 'b');
  std::string chunked_huge = "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal, so "100000" announces the 0x100000 = 1048576 bytes that follow.
  // Thirty chunks make 31457280 bytes, and no header announces that total in advance.
  for (int i = 0; i < 30; ++i) chunked_huge += "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
  chunked_huge += "0\r\n\r\n";
  const Case cases[] = {
      {"a 200 KiB header value", huge_header},   {"a thousand header fields", many_headers},
      {"a 200 KiB target", long_url},            {"a 64 KiB header name", long_name},
      {"a declared 1 GB body", declared_huge},   {"30 MiB of chunks", chunked_huge},
  };
  for (const auto& c : cases) {
    auto a = RawHttp(server_.port(), c.bytes, 10s);
    ExpectRefusal(a, c.what);
    ExpectStillServing(c.what);
  }
  // A real body past the transport limit.
  auto body = Http(server_.port(), "POST", "/health", {{"Content-Type", "application/json"}},
                   std::string(30 * 1024 * 1024, 'x'), 20s);
  ExpectRefusal(body, "a 30 MiB body");
  ExpectStillServing("a 30 MiB body");
}

TEST_F(BadInput, OddBytesAndEncodingsInTheTargetGetClearAnswers) {
  struct Case {
    std::string target;
    // Passing means matching one of these; two are listed where either reading of the bytes is
    // acceptable.
    std::vector<int> statuses;
  };
  // The same bad escape is judged by its place: %zz in the path must give 400, while in the query
  // it must leave /health answering 200.
  const Case cases[] = {
      {"/%zz", {400}},
      {"/health%", {400}},
      {"/heal%74h", {200}},          // an encoded letter is that letter
      {"/health%2F", {301}},         // decodes to the trailing-slash form
      {"/%2e%2e/%2e%2e/etc/passwd", {404}},
      {"/health%00", {404}},
      {"/%FF%FE%80", {404}},         // not UTF-8 once decoded
      {"/\xff\xfe", {400, 404}},     // raw bytes that are not UTF-8
      {"/health?%zz=%ff&&=&a", {200}},
      {"/health?\xc3\x28", {200, 400}},
  };
  for (const auto& c : cases) {
    auto a = RawHttp(server_.port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
    // Unlike the tests above, a close is a failure here: the requests are properly framed, so an
    // answer is due.
    if (a.closed) {
      ADD_FAILURE() << c.target << ": no answer";
    } else {
      EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), a.status), c.statuses.end()) << c.target << ": " << a.status << " " << a.body;
    }
    ExpectStillServing(c.target);
  }
  // Odd bytes in headers travel back unharmed where they are echoed.
  auto echoed = Http(server_.port(), "GET", "/health", {{"debug-id", "\xff\xfe-id"}, {"x-appid", "\xc3\x28"}});
  EXPECT_EQ(echoed.status, 200);
  // Only debug-id is compared byte for byte; x-appid just has to leave the answer at 200.
  EXPECT_EQ(echoed.Header("debug-id"), "\xff\xfe-id");
  ExpectStillServing("odd bytes");
}

TEST_F(BadInput, StalledAndAbandonedConnectionsDoNotStopTheServer) {
  auto connect = [&] {
    // The caller owns the returned descriptor and must close it. The check below is an EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server_.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  std::vector<int> stalled;
  for (int i = 0; i < 64; ++i) {
    int fd = connect();
    // Odd turns stop inside a header value; even turns send a whole head and 3 of the 100 body
    // bytes. That leaves 32 connections waiting in each state.
    std::string partial = i % 2 ? "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " : "POST /health HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc";
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  // Connections closed halfway, and one that never reads its answers.
  for (int i = 0; i < 32; ++i) {
    int fd = connect();
    std::string half = "GET /health HTTP/1.1\r\nHo";
    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  // Sends 200 requests in one go and never reads, so answers can pile up on the server's side of
  // this connection.
  int greedy = connect();
  std::string pipelined;
  for (int i = 0; i < 200; ++i) pipelined += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(greedy, pipelined.data(), pipelined.size(), MSG_NOSIGNAL);

  // The 3s bound covers all five requests together and is tighter than the 5s each may take, so a
  // server held up by the stalled peers fails even if it answers in the end.
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Http(server_.port(), "GET", "/health", {}, "", 5s).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Closed only after the timing, since closing earlier would release whatever the server holds
  // for them.
  for (int fd : stalled) ::close(fd);
  ::close(greedy);
  ExpectStillServing("stalled connections");
}

}  // namespace
}  // namespace korvane::testing
