/*
 * Tests logging from the parsing of a level name to the bytes that reach a descriptor, and the
 * request context whose values become log fields. Configure sets level, format and descriptor for
 * the whole process, so CapturedLog points the logger at a temporary file and back again when it
 * goes out of scope. The formatting tests call FormatLine with a fixed time and can compare whole
 * lines; the output tests log through the public loggers and read the lines back. The threaded
 * ones cover concurrent writers, a thread that gathers its lines, and a pipe whose reader has
 * stopped.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include <future>

#include "internal/appcontext/context.hpp"
#include "internal/logger/line_writer.hpp"
#include "internal/logger/logger.hpp"
#include "internal/util/json_escape.hpp"

namespace korvane {
namespace {

using nlohmann::json;

// Log lines written to a temporary file, read back line by line.
class CapturedLog {
 public:
  // Use one at a time: a second instance would take over the output of the first, and whichever is
  // destroyed first sends the logger back to descriptor 1.
  CapturedLog(std::string_view level, std::string_view format) {
    char name[] = "/tmp/korvane-log.XXXXXX";
    // mkstemp fills in the X's in place, so `name` must be a writable array and is copied to path_
    // only afterwards.
    fd_ = ::mkstemp(name);
    path_ = name;
    auto status = logger::Configure(level, format, fd_);
    // EXPECT rather than ASSERT, because ASSERT returns from the function in a way a constructor
    // does not allow.
    EXPECT_TRUE(status) << status.error().message();
  }
  // The logger is moved to descriptor 1 before the file is closed; the other way round it would
  // hold a closed descriptor, whose number may be reused.
  ~CapturedLog() {
    (void)logger::Configure("info", "json", 1);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Opens the file afresh on each call, so a test can look at what has been written so far and
  // call again later.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

TEST(LogLevel, ParsesTheNamesInAnyCase) {
  using logger::Level;
  const std::pair<const char*, Level> names[] = {
      {"panic", Level::kPanic}, {"FATAL", Level::kFatal}, {"Error", Level::kError}, {"warn", Level::kWarn},
      {"Warning", Level::kWarn}, {"info", Level::kInfo},   {"DEBUG", Level::kDebug}, {"trace", Level::kTrace},
  };
  for (const auto& [name, level] : names) EXPECT_EQ(logger::ParseLevel(name), level) << name;
  // The name must match as a whole: "warnings" is not cut to a known name and " info" is not
  // trimmed.
  for (const char* bad : {"", "information", "warnings", " info", "err", "verbose"})
    EXPECT_FALSE(logger::ParseLevel(bad)) << bad;
  auto refused = logger::Configure("Loud", "json", 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("\"Loud\""), std::string::npos) << refused.error().message();
}

TEST(LogLevelDeathTest, SetupExitsWithStatus1OnAnUnknownName) {
  // The call runs in a child process, so its exit does not end the test run, and the last argument
  // is matched against what the child writes to stderr.
  EXPECT_EXIT(logger::Setup("chatty", "json"), ::testing::ExitedWithCode(1), "\"chatty\"");
}

TEST(LogLine, JsonHoldsSortedFieldsLevelMessageAndTime) {
  // Microseconds since the epoch and an offset in seconds: 25200 is seven hours, so 10:00 UTC
  // prints as 17:00+07:00. The quarter second does not appear in the line.
  Time at(1709287200250000, 25200);
  // An absent value is written as null and an empty one as "". Level, message and time are sorted
  // in among the fields by byte value, so capitals come before lower case.
  logger::Fields fields{{"Method", "HTTPStatLogger"}, {"AppID", ""}, {"Error", std::nullopt}, {"zeta", "z"}};
  std::string line = logger::FormatLine(logger::Level::kWarn, "Class::Method -> \"quoted\"", fields, true, at);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line,
            R"({"AppID":"","Error":null,"Method":"HTTPStatLogger","level":"warning","msg":"Class::Method -> \"quoted\"",)"
            R"("time":"2024-03-01T17:00:00+07:00","zeta":"z"})"
            "\n");
  // Odd bytes in a message never break the line.
  std::string odd = logger::FormatLine(logger::Level::kInfo, "bad \xff byte", {}, true, at);
  // The lone 0xff becomes U+FFFD, so the line remains valid JSON.
  EXPECT_EQ(json::parse(odd)["msg"], "bad \xef\xbf\xbd byte");
}

// A line's strings are escaped exactly as answers escape them (one escaper for both).
TEST(LogLine, StringsAreEscapedAsAnswersEscapeThem) {
  Time at(1709287200000000, 0);
  const std::string msg = "tab\t bell\x07 back\b feed\f quote\" cut\xe2\x82 lone\xff end";
  std::string line = logger::FormatLine(logger::Level::kInfo, msg, {}, true, at);
  std::string answer;
  util::AppendJsonString(answer, msg);
  // The comma is part of the search so that the escaped message is compared up to its closing
  // quote.
  EXPECT_NE(line.find(R"("msg":)" + answer + ","), std::string::npos) << line;
}

TEST(LogLine, TextPutsTimeLevelMessageFirstThenSortedFields) {
  Time at(1709287200000000, 0);
  // Values with a space, a quote or a line break are quoted, a plain word is not, and an empty
  // value leaves nothing after the equals sign. An absent error is shown as "<nil>" in quotes.
  // Sorting is by byte value, so "Error" precedes "a".
  logger::Fields fields{{"b", "two words"}, {"a", "plain"}, {"c", ""}, {"d", "say \"hi\"\n"}, {"Error", std::nullopt}};
  std::string line = logger::FormatLine(logger::Level::kInfo, "Health Check success", fields, false, at);
  EXPECT_EQ(line,
            "time=\"2024-03-01T10:00:00Z\" level=info msg=\"Health Check success\" Error=\"<nil>\" a=plain "
            "b=\"two words\" c= d=\"say \\\"hi\\\"\\n\"\n");
  EXPECT_EQ(logger::FormatLine(logger::Level::kError, "x", {}, false, at), "time=\"2024-03-01T10:00:00Z\" level=error msg=x\n");
}

TEST(LogLine, MapTextIsSortedKeyValuePairs) {
  EXPECT_EQ(logger::FormatMap({}), "map[]");
  // Values are not quoted here, even with a space in them, and an empty one leaves just its colon.
  EXPECT_EQ(logger::FormatMap({{"b", "2"}, {"a", ""}, {"RequestPath", "/x y"}}), "map[RequestPath:/x y a: b:2]");
}

TEST(LogOutput, LevelAndFormatDecideWhatIsWritten) {
  {
    // At this level the info and debug lines are dropped, so two of the four calls leave a line.
    CapturedLog log("Warning", "json");
    logger::NonContext().Infof("hidden {}", 1);
    logger::NonContext().Errorf(nullptr, "shown {}", 2);
    logger::Entry().Log(logger::Level::kWarn, "warned");
    logger::Entry().Log(logger::Level::kDebug, "hidden too");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines[0])["msg"], "shown 2");
    EXPECT_EQ(json::parse(lines[0])["Error"], nullptr);
    EXPECT_EQ(json::parse(lines[1])["level"], "warning");
  }
  {
    // The first CapturedLog went out of scope above, so its reset cannot undo this configuration.
    CapturedLog log("info", "JSON");  // only "json" exactly means JSON lines
    logger::NonContext().Infof("text line");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("time=\"")) << lines[0];
    EXPECT_NE(lines[0].find(" level=info msg=\"text line\""), std::string::npos) << lines[0];
  }
}

TEST(LogOutput, ConcurrentLinesAreWrittenWhole) {
  CapturedLog log("info", "json");
  std::vector<std::thread> threads;
  const std::string payload(3000, 'x');  // longer than one small write
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      auto ctx = appcontext::Context().WithValue(appcontext::kCorrelationID, "thread-" + std::to_string(t));
      for (int i = 0; i < 200; ++i) logger::NewContextLogger(ctx, "Test::Concurrent").Infof("{} {}", i, payload);
    });
  for (auto& t : threads) t.join();
  auto lines = log.Lines();
  // Eight threads with 200 lines each. Had two writes mixed, the count would be off or a line
  // below would fail to parse.
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& line : lines) {
    auto parsed = json::parse(line, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << line.substr(0, 120);
    EXPECT_TRUE(parsed["msg"].get<std::string>().ends_with(payload));
  }
}

// An event loop's thread keeps its lines until its flush runs, then writes them together: the same
// bytes as ungathered lines, none before the flush, a flush asked for once per batch, and a batch
// past 64 KiB written at once.
TEST(LogOutput, AGatheringThreadWritesItsLinesWhenFlushed) {
  CapturedLog log("info", "json");
  auto ctx = appcontext::Context().WithValue(appcontext::kCorrelationID, "gathered");
  logger::NewContextLogger(ctx, "Test::Gather").Infof("line {}", 1);
  logger::NewContextLogger(ctx, "Test::Gather").Infof("line {}", 2);
  auto plain = log.Lines();
  ASSERT_EQ(plain.size(), 2u);
  // Gathering applies to the thread that asks for it, so it runs on a thread of its own and the
  // test's main thread keeps writing at once.
  std::thread([&] {
    int asked = 0;
    // The logger calls this back when a batch needs a flush, passing the pointer given here;
    // `asked` counts those calls.
    logger::GatherLines([](void* count) { ++*static_cast<int*>(count); }, &asked);
    logger::NewContextLogger(ctx, "Test::Gather").Infof("line {}", 1);
    // A line below the level does not join the batch: after the flush there are four lines, not
    // five.
    logger::NewContextLogger(ctx, "Test::Gather").entry().Log(logger::Level::kDebug, "not at this level");
    logger::NewContextLogger(ctx, "Test::Gather").Infof("line {}", 2);
    EXPECT_EQ(log.Lines().size(), 2u);  // nothing written yet
    EXPECT_EQ(asked, 1);
    logger::FlushGathered();
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(json::parse(lines[2]).dump(), json::parse(plain[0]).dump());
    EXPECT_EQ(json::parse(lines[3]).dump(), json::parse(plain[1]).dump());

    // 70 KiB is 71680 bytes, more than the 65536 a batch may hold.
    const std::string payload(70 * 1024, 'x');
    logger::NewContextLogger(ctx, "Test::Gather").Infof("{}", payload);
    EXPECT_EQ(log.Lines().size(), 5u);  // past the batch's size: written without waiting for a flush
    EXPECT_EQ(asked, 1);                // and none is asked for, nothing being left
    // The batch is empty again after the direct write, so its first new line asks for another
    // flush and the count goes to 2.
    logger::NewContextLogger(ctx, "Test::Gather").Infof("line {}", 3);
    EXPECT_EQ(asked, 2);
    logger::FlushGathered();
    EXPECT_EQ(log.Lines().size(), 6u);
  }).join();
}

TEST(LogOutput, ALongLineToAStalledPipeDoesNotHoldUpTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // Fill the pipe, as a reader that stopped reading would leave it.
  int flags = ::fcntl(fds[1], F_GETFL);
  ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  // While the descriptor is non-blocking, writes succeed until the pipe is full and then fail,
  // which ends the loop. The flags are put back afterwards, so an ordinary write to this pipe
  // would block. `filled` is kept to cut the filler off again later.
  std::string filler(4096, 'f');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(fds[1], filler.data(), filler.size())) > 0;) filled += static_cast<std::size_t>(n);
  ::fcntl(fds[1], F_SETFL, flags);
  ASSERT_TRUE(logger::Configure("info", "json", fds[1]));

  const std::string payload(20000, 'y');
  // Logging runs on another thread so that this one can time it; called here directly, a blocked
  // write would hang the test instead of failing it.
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < 4; ++i) logger::NewContextLogger(appcontext::Context(), "Test::Long").Infof("{} {}", i, payload);
  });
  EXPECT_EQ(logged.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the caller waited for the reader";

  // The reader comes back: every line arrives whole and in order.
  std::string received;
  // Reads until read returns 0, which happens once the write end is closed. `received` belongs to
  // this thread until the join below.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  });
  logged.wait();
  // The order matters: the reader must be running, or the full pipe could not drain. Flush comes
  // before the logger is pointed elsewhere, and the write end is closed only after that, which
  // ends the reader and lets join return.
  logger::Flush();
  ASSERT_TRUE(logger::Configure("info", "json", 1));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  // Must hold before the next line, since substr throws when its start lies past the end.
  ASSERT_GE(received.size(), filled);
  std::istringstream lines(received.substr(filled));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    auto parsed = json::parse(line, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << line.substr(0, 80);
    // The message starts with its number, so comparing it with the running count checks the order
    // as well as the content.
    EXPECT_EQ(parsed["msg"], std::to_string(count) + " " + payload);
  }
  EXPECT_EQ(count, 4);
}

TEST(ContextLogger, CarriesTheTenRequestFieldsAndTheMethod) {
  CapturedLog log("info", "json");
  auto ctx = appcontext::Context()
                 .WithValue(appcontext::kCorrelationID, "corr")
                 .WithValue(appcontext::kUserID, "not-a-uuid")
                 .WithValue(appcontext::kAppID, "web")
                 .WithValue(appcontext::kUserRole, "admin");  // not a log field
  // Wrap puts its text in front of the inner message, which gives the "user not found: record not
  // found" expected in the log.
  Error failure = Wrap("user not found: ", NotFound());
  logger::NewContextLogger(ctx, "UserHandler::GetProfile").Errorf(&failure, "UserHandler::GetProfile -> {}", "failed");
  // An empty context still writes its ten fields, each as an empty string.
  logger::NewContextLogger(appcontext::Context(), "healthCheck").Infof("Health Check success");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);

  auto first = json::parse(lines[0]);
  EXPECT_EQ(first["msg"], "UserHandler::GetProfile -> failed");
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["Error"], "user not found: record not found");
  EXPECT_EQ(first["CorrelationID"], "corr");
  EXPECT_EQ(first["UserID"], "not-a-uuid");  // logged as stored
  EXPECT_EQ(first["AppID"], "web");
  EXPECT_EQ(first["Method"], "UserHandler::GetProfile");
  EXPECT_FALSE(first.contains("userRole"));

  auto second = json::parse(lines[1]);
  // The parsed object iterates in sorted order whatever the line's order was, so this checks which
  // keys exist: the ten fields plus Method, level, msg and time. Infof adds no Error key.
  std::vector<std::string> keys;
  for (auto& [key, value] : second.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"AppID", "AppType", "AppVersion", "CorrelationID", "DepartmentID", "Method",
                                            "OrganizationIDKey", "UserID", "deviceOS", "level", "msg", "platform", "time",
                                            "userLocale"}));
  for (const char* field : {"AppID", "AppType", "AppVersion", "CorrelationID", "DepartmentID", "OrganizationIDKey", "UserID",
                            "deviceOS", "platform", "userLocale"})
    EXPECT_EQ(second[field], "") << field;
  EXPECT_TRUE(Time::Parse(second["time"].get<std::string>())) << second["time"];
}

TEST(RequestContext, LaterValuesShadowEarlierOnesWithoutChangingThem) {
  using namespace appcontext;
  // WithValue returns a new context and leaves `base` as it was, so code holding the earlier one
  // keeps seeing its value.
  Context base = Context().WithValue(kDepartmentID, "from-header");
  Context later = base.WithValue(kDepartmentID, "");
  EXPECT_EQ(base.Text(kDepartmentID), "from-header");
  EXPECT_EQ(later.Value(kDepartmentID), std::optional<std::string_view>(""));
  // Text gives "" both for a key that was never set and for one set to an empty string; Value
  // tells the two apart.
  EXPECT_EQ(later.Text(kUserID), "");
  EXPECT_FALSE(later.Value(kUserID));
  EXPECT_EQ(Key{"CorrelationID"}, kCorrelationID);
}

TEST(RequestContext, ContextInfoReadsTextsAndUuidsLeniently) {
  using namespace appcontext;
  // The id is stored in upper case below and must come back in lower case, which shows that it was
  // parsed rather than copied.
  const std::string user = "6f1c2b9a-1d2e-4f3a-9b8c-7d6e5f4a3b2c";
  Context ctx = Context()
                    .WithValue(kCorrelationID, "c")
                    .WithValue(kUserID, "6F1C2B9A-1D2E-4F3A-9B8C-7D6E5F4A3B2C")
                    .WithValue(kDepartmentID, "department-7")
                    .WithValue(kAppVersion, "1.2")
                    .WithValue(kAppID, "id")
                    .WithValue(kAppType, "web")
                    .WithValue(kPlatform, "p")
                    .WithValue(kDeviceOS, "os")
                    .WithValue(kUserLocale, "id-ID")
                    .WithValue(kUserRole, "admin")
                    .WithValue(kOrganizationID, "org");
  ContextInfo info = FromRequestContext(ctx);
  EXPECT_EQ(info.CorrelationID, "c");
  EXPECT_EQ(info.UserID.ToString(), user);
  EXPECT_TRUE(info.DepartmentID.IsNil());  // malformed reads as nil
  EXPECT_EQ(info.AppVersion, "1.2");
  EXPECT_EQ(info.AppID, "id");
  EXPECT_EQ(info.AppType, "web");
  EXPECT_EQ(info.Platform, "p");
  EXPECT_EQ(info.DeviceOS, "os");
  EXPECT_EQ(info.UserLocale, "id-ID");
  EXPECT_EQ(info.UserRole, "admin");

  ContextInfo empty = FromRequestContext(Context());
  EXPECT_TRUE(empty.UserID.IsNil());
  EXPECT_TRUE(empty.DepartmentID.IsNil());
  EXPECT_EQ(empty.CorrelationID, "");
  EXPECT_EQ(empty.UserRole, "");

  auto fields = LogFields(ctx);
  EXPECT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields["OrganizationIDKey"], "org");
  // The log keeps the raw text, although the same value reads as a nil id in ContextInfo.
  EXPECT_EQ(fields["DepartmentID"], "department-7");
  EXPECT_EQ(fields.count("userRole"), 0u);
}

TEST(StdLog, PrefixesTheLocalDateAndTime) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A copy of stderr, so it can be put back after the pipe has taken its place.
  int saved = ::dup(2);
  ::dup2(pipe_fds[1], 2);
  logger::StdLogf("Server starting on port {}", 8080);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(pipe_fds[1]);
  char buffer[256] = {};
  // Both copies of the write end are closed by now, so this returns 0 instead of waiting if
  // nothing was logged.
  ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
  ::close(pipe_fds[0]);
  std::string line(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  // The prefix "YYYY/MM/DD HH:MM:SS " takes 20 characters. The length is asserted first because
  // the checks below index into the line.
  ASSERT_EQ(line.size(), 20u + std::string("Server starting on port 8080\n").size()) << line;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) EXPECT_TRUE(std::isdigit(line[i])) << line;
  // Positions 4 and 7 hold slashes, 10 a space, 13 and 16 colons and 19 the final space, which
  // join to "// :: ".
  EXPECT_EQ(line.substr(4, 1) + line.substr(7, 1) + line.substr(10, 1) + line.substr(13, 1) + line.substr(16, 1) + line.substr(19, 1),
            "// :: ");
  EXPECT_EQ(line.substr(20), "Server starting on port 8080\n");
}

}  // namespace
}  // namespace korvane
