/*
 * Uploads documents and avatars as multipart bodies and checks the answer, the object in the S3
 * store and, for avatars, the profile row. MultipartBody builds a request, Upload sends it with
 * the suite's token, and StoreGet and StoreCount look into the store without going through the
 * server. The user is shared by the suite and the tests delete nothing, so object counts are
 * compared with one taken beforehand under that user's prefix.
 */
#include <fstream>
#include <regex>

#include "tests/e2e/files_fixture.hpp"

namespace korvane::e2e {
namespace {

using FileUploadApiTest = FilesApiTest;

constexpr const char* kDocuments = "/api/v1/files/documents";
constexpr const char* kAvatar = "/api/v1/users/profile/avatar";

// A member of /proc/<pid>/status in KiB.
long StatusKiB(pid_t pid, const std::string& member) {
  // A line looks like "VmRSS:    5120 kB": cutting off the name and colon leaves padding, which
  // stol skips, and it stops at the unit, giving 5120.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(member + ":")) return std::stol(line.substr(member.size() + 1));
  return -1;
}

// A repeatable pattern, 7, 138, 13 and so on, that runs through all 256 byte values because 131 is
// odd. Zero bytes and line breaks are thus part of the content and would expose handling it as
// text.
std::string Bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return out;
}

TEST_F(FileUploadApiTest, DocumentIsStoredUnderADatedKeyAndReadsBackFromTheStore) {
  std::string content = Bytes(300000);
  std::string body = MultipartBody({{.filename = "Scan.PDF", .content_type = "application/pdf", .content = content}});
  auto first = Upload(kDocuments, body);
  ASSERT_EQ(first.status, 200) << first.body;
  OJson data = Json(first)["data"];
  std::string key = data["key"];
  EXPECT_TRUE(std::regex_match(key, std::regex("documents/" + user_.id.ToString() +
                                               R"(/\d{4}/\d{2}/\d{2}/[0-9a-f-]{36}\.pdf)")))
      << key;
  // The bucket and the first part of the key are both called documents, so the word stands twice
  // in a row in the URL.
  EXPECT_EQ(data["url"], StoreUrl() + "documents/" + key);
  std::vector<std::string> members;
  for (auto& [k, v] : data.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"url", "key"}));

  auto stored = StoreGet("/documents/" + key);
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, content);
  EXPECT_EQ(stored.Header("Content-Type").value_or(""), "application/pdf");

  // The same file again is a second object.
  auto second = Upload(kDocuments, body);
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(Json(second)["data"]["key"], key);
}

TEST_F(FileUploadApiTest, AvatarAnswersOnlyTheUrlAndBecomesTheProfilePicture) {
  auto answer = Upload(kAvatar, MultipartBody({{.filename = "me.png", .content_type = "image/png", .content = "PNG"}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  OJson data = Json(answer)["data"];
  EXPECT_EQ(data.size(), 1u);
  std::string url = data["url"];
  EXPECT_TRUE(std::regex_match(url, std::regex(StoreUrl() + "profile/profile/" + user_.id.ToString() +
                                               R"(/\d{4}/\d{2}/\d{2}/[0-9a-f-]{36}\.png)")))
      << url;
  auto stored = StoreGet(url.substr(StoreUrl().size() - 1));
  EXPECT_EQ(stored.body, "PNG");
  EXPECT_EQ(stored.Header("Content-Type").value_or(""), "image/png");
  auto profile = testing::FixtureExec("SELECT avatar_url FROM user_profiles WHERE user_id = ?", {user_.id.ToString()});
  ASSERT_EQ(profile.size(), 1);
  EXPECT_EQ(profile.Text(0, 0), url);
}

// The limits hold for the file, not the request: a file of exactly 20 MiB travels in a slightly
// larger body because of the multipart framing and must still pass, while one more byte gives 413.
TEST_F(FileUploadApiTest, SizeLimitsAtTheBoundaryStoreNothingPastThem) {
  struct Case {
    const char* path;
    const char* bucket;
    std::size_t size;
    int status;
  } cases[] = {
      {kDocuments, "documents", 20 * 1024 * 1024, 200},
      {kDocuments, "documents", 20 * 1024 * 1024 + 1, 413},
      {kAvatar, "profile", 10 * 1024 * 1024, 200},
      {kAvatar, "profile", 10 * 1024 * 1024 + 1, 413},
      // Far past the limit: refused from the body's length alone.
      {kDocuments, "documents", 23 * 1024 * 1024, 413},
  };
  for (const auto& c : cases) {
    std::string prefix = std::string(c.bucket) + "/" + user_.id.ToString() + "/";
    int before = StoreCount(c.bucket, prefix);
    auto answer = Upload(c.path, MultipartBody({{.filename = "big.bin", .content = std::string(c.size, 'z')}}));
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.size << " " << answer.body.substr(0, 200);
    if (c.status == 413) {
      EXPECT_EQ(Json(answer), PlainError(413, "file too large"));
      EXPECT_EQ(StoreCount(c.bucket, prefix), before) << c.path << " " << c.size;
    } else {
      EXPECT_EQ(StoreCount(c.bucket, prefix), before + 1);
    }
  }
}

TEST_F(FileUploadApiTest, BadBodiesAreRefusedAndStoreNothing) {
  std::string prefix = "documents/" + user_.id.ToString() + "/";
  int before = StoreCount("documents", prefix);
  std::string good = MultipartBody({{.content = "x"}});
  // An empty content_type means Upload's default, which names the right boundary.
  struct Case {
    std::string why, body, content_type;
  } cases[] = {
      {"no part file", MultipartBody({{.name = "other", .content = "x"}}), ""},
      {"file part without a file name", MultipartBody({{.filename = "", .content = "x"}}), ""},
      {"not multipart", "{}", "application/json"},
      {"no boundary", good, "multipart/form-data"},
      {"other boundary", good, "multipart/form-data; boundary=nope"},
      {"cut short", good.substr(0, good.size() / 2), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto answer = c.content_type.empty() ? Upload(kDocuments, c.body) : Upload(kDocuments, c.body, c.content_type);
    EXPECT_EQ(answer.status, 400) << c.why;
    EXPECT_EQ(Json(answer), PlainError(400, "file is required")) << c.why;
  }
  EXPECT_EQ(StoreCount("documents", prefix), before);

  // Two file parts: the first is the upload.
  auto two = Upload(kDocuments, MultipartBody({{.filename = "one.txt", .content = "first"},
                                               {.filename = "two.txt", .content = "second"}}));
  ASSERT_EQ(two.status, 200) << two.body;
  std::string key = Json(two)["data"]["key"];
  // Both names end in .txt, so the content has to tell which part was taken.
  EXPECT_TRUE(key.ends_with(".txt"));
  EXPECT_EQ(StoreGet("/documents/" + key).body, "first");

  // A name with a path and odd bytes keeps only a clean extension; no name part gives none.
  std::string odd = std::string("..\\..\\x/evil.p") + '\x01' + "df";
  // The control byte is appended as a character because "\x01df" in one literal would take d and f
  // as hex digits.
  auto named = Upload(kDocuments, MultipartBody({{.filename = odd, .content = "odd"}}));
  ASSERT_EQ(named.status, 200) << named.body;
  // The match covers the whole key, so nothing may follow the 36 characters: the extension with
  // the control byte is dropped, not repaired.
  EXPECT_TRUE(std::regex_match(std::string(Json(named)["data"]["key"]), std::regex(R"(.*/[0-9a-f-]{36})")));

  // A part content type with line breaks would carry headers of the sender's choosing into the request to
  // the store: the file is stored as plain bytes instead.
  for (std::string type : {"text/plain\nX-Amz-Meta-Evil: 1", "text/plain\rX-Amz-Meta-Evil: 1"}) {
    auto injected = Upload(kDocuments, MultipartBody({{.filename = "a.txt", .content_type = type, .content = "x"}}));
    ASSERT_EQ(injected.status, 200) << injected.body;
    auto stored = StoreGet("/documents/" + std::string(Json(injected)["data"]["key"]));
    EXPECT_EQ(stored.body, "x");
    EXPECT_EQ(stored.Header("Content-Type").value_or(""), "application/octet-stream");
    EXPECT_FALSE(stored.Header("X-Amz-Meta-Evil"));
  }

  // The body is one the route would accept with a token, so the 401 comes from the missing
  // sign-in.
  auto anonymous = Upload(kDocuments, good, std::string("multipart/form-data; boundary=") + kBoundary, false);
  EXPECT_EQ(anonymous.status, 401);
}

// A body just under the route's limit made of empty parts (9 bytes each), the file last: the server
// keeps only the file part, so its memory rises by about the body it holds, not by the parts.
TEST_F(FileUploadApiTest, MillionsOfTinyPartsCostNoMoreThanTheBody) {
  // The short boundary keeps an empty part at 9 bytes, which puts about 2.3 million of them into
  // 20 MiB.
  std::string body = "--b\r\n\r\n";
  const std::string empty = "\r\n--b\r\n\r\n";
  while (body.size() + empty.size() < 20 * 1024 * 1024) body += empty;
  body += "\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"last.txt\"\r\n\r\nlast\r\n--b--\r\n";
  pid_t pid = server_->pid();
  {
    // The end of the block closes the stream, which flushes the write before memory is measured.
    std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
    reset << "5";  // the peak starts again from what is resident now
  }
  long before = StatusKiB(pid, "VmRSS");
  auto answer = Upload(kDocuments, body, "multipart/form-data; boundary=b");
  ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 200);
  EXPECT_EQ(StoreGet("/documents/" + std::string(Json(answer)["data"]["key"])).body, "last");
  // VmHWM is a peak, so memory taken and freed again during the request still counts.
  long rise_mib = (StatusKiB(pid, "VmHWM") - before) / 1024;
  // 20 MiB for the body and 64 of slack. At 100 bytes kept per part, 2.3 million parts would take
  // over 200 MiB and fail.
  EXPECT_LT(rise_mib, 20 + 64) << "the parts were held: the peak rose by " << rise_mib << " MiB";
}

}  // namespace
}  // namespace korvane::e2e
