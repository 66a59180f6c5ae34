/*
 * Follows a stored file from the request on the wire to its name and the body it was uploaded in.
 * The S3 tests run the client against a FakeHttpServer and then recompute the signature of what
 * arrived: TakeSignedHeaders collects the header values the request lists, SigV4 derives a
 * signature from them, and the result must equal the one in the Authorization header. SigV4 is
 * itself held to a published example, so that a mismatch elsewhere points at the client. The
 * remaining tests call the key, extension and multipart functions directly, without a server.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

#include "internal/client/s3_file_client.hpp"
#include "internal/logger/logger.hpp"
#include "internal/service/file_service.hpp"
#include "internal/util/multipart.hpp"
#include "tests/support/fake_http.hpp"

namespace korvane {
namespace {

// ---- AWS Signature V4, written out from the published description, to check what the client sends -----

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  // Built with an explicit length because the digest is binary and may contain zero bytes. It
  // stays raw rather than hex, since SigV4 feeds it back in as the next key.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  // Two digits per byte with a leading zero, so 0x0a gives "0a" and a 32-byte digest gives 64
  // characters.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The tests fill this with designated initialisers, which must follow declaration order, so moving
// a field can stop them compiling.
struct SigV4Input {
  std::string method, path, query, secret, amz_date, region = "us-east-1", service = "s3";
  std::vector<std::pair<std::string, std::string>> signed_headers = {};  // lower-case names, sorted
  std::string payload_hash = {};
};

// Builds the canonical request, hashes it into the string to sign, and signs that with a key
// derived from the secret. Path, query and headers are used exactly as given: nothing is encoded,
// sorted or lower-cased here, so the caller must pass them in canonical form.
std::string SigV4(const SigV4Input& in) {
  std::string canonical = in.method + "\n" + in.path + "\n" + in.query + "\n";
  std::string names;
  for (auto& [k, v] : in.signed_headers) {
    canonical += k + ":" + v + "\n";
    names += (names.empty() ? "" : ";") + k;
  }
  // Each header line already ends in a newline, so the one added here makes the blank line between
  // the headers and the list of their names.
  canonical += "\n" + names + "\n" + in.payload_hash;
  // The scope needs the day alone: 20130524T000000Z gives 20130524. An empty amz_date gives an
  // empty day, which shows up as a wrong signature rather than an exception.
  std::string date = in.amz_date.substr(0, 8);
  std::string scope = date + "/" + in.region + "/" + in.service + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope + "\n" + client::Sha256Hex(canonical);
  // Each raw HMAC becomes the key of the next, which ties the signing key to day, region and
  // service in that order. Swapping two steps gives a different signature.
  std::string key = Hmac("AWS4" + in.secret, date);
  key = Hmac(key, in.region);
  key = Hmac(key, in.service);
  key = Hmac(key, "aws4_request");
  return Hex(Hmac(key, to_sign));
}

// The headers a request names as signed, with their values as sent, in the order named.
void TakeSignedHeaders(SigV4Input& in, const testing::SeenRequest& r, const std::string& names) {
  // For "host;x-amz-date" (15 characters) the first turn takes 0 to 4 and moves to 5; the second
  // finds no semicolon, so min ends it at 15, and `at` becomes 16 and stops the loop.
  for (std::size_t at = 0; at <= names.size();) {
    std::size_t end = std::min(names.find(';', at), names.size());
    std::string name = names.substr(at, end - at);
    // A header that is named but was not sent counts as empty, so the signature comparison reports
    // it.
    in.signed_headers.emplace_back(name, r.Header(name).value_or(""));
    at = end + 1;
  }
}

// A client of the fake store, signing with the secret.
std::shared_ptr<client::S3FileClientImpl> StoreClient(const testing::FakeHttpServer& store, config::S3Config& section,
                                                 std::string secret) {
  section.AccessKeyID = "AKIDEXAMPLE";
  section.AccessKeySecret = std::move(secret);
  section.Endpoint = store.Url("");
  // Differs from the endpoint, so a returned file URL can be told from the address the request
  // went to. Its trailing slash must not be doubled when the bucket is appended.
  section.HostURL = "https://files.example/";
  return client::NewFileClient(std::make_shared<client::S3SectionConfig>(section));
}

TEST(S3Signature, VerifierReproducesThePublishedExample) {
  // The GET-object example of the S3 Signature V4 documentation.
  SigV4Input in{.method = "GET",
                .path = "/test.txt",
                .query = "",
                .secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                .amz_date = "20130524T000000Z",
                .signed_headers = {{"host", "examplebucket.s3.amazonaws.com"},
                                   {"range", "bytes=0-9"},
                                   {"x-amz-content-sha256", client::Sha256Hex("")},
                                   {"x-amz-date", "20130524T000000Z"}},
                .payload_hash = client::Sha256Hex("")};
  EXPECT_EQ(SigV4(in), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Signature, UploadIsSignedPublicAndPathStyle) {
  testing::FakeHttpServer store([](const testing::SeenRequest&) { return testing::FakeReply{}; });
  config::S3Config section;
  // The slash and the plus would change under URL encoding, so a client that encoded the key
  // before signing would fail the comparison.
  auto s3 = StoreClient(store, section, "s3cr3t/key+value");
  ASSERT_TRUE(s3);
  std::string content = "hello, store";
  auto url = s3->Upload(appcontext::Context(), "documents", "documents/u/2024/03/07/x.pdf", content, "application/pdf");
  ASSERT_TRUE(url) << url.error().message();
  // The first "documents" is the bucket and the second begins the object key. The bucket sits in
  // the path, not in the host name, which is what path-style means.
  EXPECT_EQ(*url, "https://files.example/documents/documents/u/2024/03/07/x.pdf");

  auto seen = store.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/documents/documents/u/2024/03/07/x.pdf");
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.Header("x-amz-acl").value_or(""), "public-read");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/pdf");
  EXPECT_EQ(r.Header("x-amz-content-sha256").value_or(""), client::Sha256Hex(content));

  std::smatch m;
  // Kept in a named string because the match results hold iterators into it and are read until the
  // end of the test.
  std::string auth = r.Header("Authorization").value_or("");
  ASSERT_TRUE(std::regex_match(auth, m,
                               std::regex(R"(AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/(\d{8})/us-east-1/s3/aws4_request, )"
                                          R"(SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64}))")))
      << auth;
  SigV4Input in{.method = "PUT", .path = r.target, .query = "", .secret = section.AccessKeySecret,
                .amz_date = r.Header("x-amz-date").value_or(""), .payload_hash = client::Sha256Hex(content)};
  std::string names = m[2];
  TakeSignedHeaders(in, r, names);
  // The body hash, the access control and the content type are covered by the signature.
  for (std::string must : {"host", "x-amz-acl", "x-amz-content-sha256", "x-amz-date", "content-type"})
    EXPECT_NE((";" + names + ";").find(";" + must + ";"), std::string::npos) << must << " unsigned in " << names;
  // Group 3 is the signature the client sent; the left side is computed from the headers as the
  // server received them, so a header altered after signing would show here.
  EXPECT_EQ(SigV4(in), std::string(m[3]));
  EXPECT_EQ(auth.find(section.AccessKeySecret), std::string::npos);
}

// The existence check is a signed head that asks for no listing; a missing bucket is created, and one
// created meanwhile by someone else (409) counts as created.
TEST(S3Client, BucketCheckListsNothingAndCreatesAMissingBucket) {
  // Zero stands for a bucket that exists: the head is answered with 200 and no create follows, so
  // create_status has no effect in those two rounds. With 404 a PUT must follow, which makes two
  // requests.
  for (int missing : {0, 404}) {
    for (int create_status : {200, 409}) {
      testing::FakeHttpServer store([&](const testing::SeenRequest& r) {
        if (r.method == "HEAD") return testing::FakeReply{.status = missing ? missing : 200};
        return testing::FakeReply{.status = create_status};
      });
      config::S3Config section;
      auto s3 = StoreClient(store, section, "s3cr3t");
      ASSERT_TRUE(s3);
      auto ensured = s3->EnsureBucket(appcontext::Context(), "documents");
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(ensured) << missing << "/" << create_status << ": " << ensured.error().message();

      auto seen = store.Requests();
      ASSERT_EQ(seen.size(), missing ? 2u : 1u);
      const auto& head = seen[0];
      EXPECT_EQ(head.method, "HEAD");
      EXPECT_EQ(head.target, "/documents?max-keys=0");
      std::smatch m;
      std::string auth = head.Header("Authorization").value_or("");
      ASSERT_TRUE(std::regex_search(auth, m, std::regex(R"(SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64}))")));
      // The target "/documents?max-keys=0" is split here because path and query stand on separate
      // lines of the canonical request. A head has no body, so the payload hash is that of the
      // empty string.
      SigV4Input in{.method = "HEAD", .path = "/documents", .query = "max-keys=0", .secret = section.AccessKeySecret,
                    .amz_date = head.Header("x-amz-date").value_or(""), .payload_hash = client::Sha256Hex("")};
      TakeSignedHeaders(in, head, m[1]);
      EXPECT_EQ(SigV4(in), std::string(m[2])) << "the query is covered by the signature";
      if (missing) {
        EXPECT_EQ(seen[1].method, "PUT");
        EXPECT_EQ(seen[1].target, "/documents");
      }
    }
  }
}

TEST(S3Client, NoClientWithoutAnHttpEndpoint) {
  config::S3Config section;
  section.Endpoint = "ftp://somewhere";
  // The reason goes to the log (a file here, which the logger writes to at once).
  char name[] = "/tmp/korvane-s3-log.XXXXXX";
  // mkstemp replaces the X's in `name` itself, which is why it is a writable array; the same name
  // then serves for reading and removing the file.
  int fd = ::mkstemp(name);
  ASSERT_TRUE(logger::Configure("info", "json", fd));
  auto s3 = client::NewFileClient(std::make_shared<client::S3SectionConfig>(section));
  (void)logger::Configure("info", "json", 1);
  // By now the logger points at descriptor 1 again, so closing `fd` below does not leave it
  // writing to a closed descriptor.
  std::ifstream in(name);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::close(fd);
  ::unlink(name);
  EXPECT_FALSE(s3);
  // The whole file is parsed as one document, so a second log line would fail the test as well.
  auto line = nlohmann::json::parse(out, nullptr, false);
  EXPECT_EQ(line.value("level", ""), "error") << out;
  EXPECT_EQ(line.value("msg", ""), "Failed to create AWS session: endpoint must be an http(s) URL") << out;
}

// ---- object keys and file names ---------------------------------------------------------------------

TEST(ObjectKey, ExtensionRule) {
  // The extension is what follows the last dot after the last slash or backslash, in lower case,
  // so "old.docs/file" has none. A space, a NUL byte or 17 letters make it empty. The NUL case
  // passes its length, 6, because a plain literal would end at the NUL.
  struct Case {
    std::string name, ext;
  } cases[] = {
      {"Scan.PDF", "pdf"},       {"archive.tar.gz", "gz"},     {"README", ""},
      {"old.docs/file", ""},     {"C:\\dir.x\\memo.Docx", "docx"}, {"../../etc/passwd.txt", "txt"},
      {"trailing.", ""},         {".bashrc", "bashrc"},         {std::string("a.p\0df", 6), ""},
      {"a.p df", ""},            {"x." + std::string(17, 'a'), ""}, {std::string(10000, 'n') + ".png", "png"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::FileExtension(c.name), c.ext) << c.name.substr(0, 40);
}

TEST(ObjectKey, DatedUserKeyWithFreshUuid) {
  Uuid user = Uuid::NewV4();
  std::string a = service::BuildObjectKey("documents", user, "pdf");
  std::string b = service::BuildObjectKey("documents", user, "pdf");
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("documents/" + user.ToString() +
                                             R"(/\d{4}/\d{2}/\d{2}/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\.pdf)")))
      << a;
  // Without an extension no dot is added: the key must end in the 36 characters of the UUID.
  EXPECT_TRUE(std::regex_match(service::BuildObjectKey("profile", user, ""), std::regex(R"(profile/.*/[0-9a-f-]{36})")));
}

// ---- multipart bodies ---------------------------------------------------------------------------------

TEST(Multipart, Bodies) {
  const std::string ct = "multipart/form-data; boundary=XyZ";
  // The file's content holds a line that differs from the delimiter only in letter case, so the
  // boundary must be compared exactly. The line break before a real delimiter belongs to the
  // delimiter and is not part of the content.
  const std::string good =
      "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n%PDF\r\n--XYZ not a delimiter\r\n--XyZ--\r\n";
  auto parts = util::ParseMultipart(ct, good);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "note");
  // A missing filename, as opposed to an empty one, is what tells a plain field from a file.
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename.value_or(""), "a \"b\".pdf");
  EXPECT_EQ((*parts)[1].content_type, "application/pdf");
  EXPECT_EQ((*parts)[1].content, "%PDF\r\n--XYZ not a delimiter");

  EXPECT_TRUE(util::ParseMultipart("multipart/form-data; boundary=\"XyZ\"", good));
  // Cutting 12 characters takes the closing delimiter with its two line breaks (11) and the last
  // letter of the content, so the file part never ends. A body that stops early must be refused as
  // a whole, not returned with the parts read so far.
  struct Bad {
    std::string content_type, body, why;
  } bad[] = {
      {"application/json", good, "not multipart"},
      {"multipart/form-data", good, "no boundary"},
      {ct, good.substr(0, good.size() - 12), "cut short"},
      {ct, "--XyZ\r\nContent-Disposition: form-data; name=\"file\"", "headers never end"},
      {"multipart/form-data; boundary=Other", good, "other boundary"},
      {ct, "", "empty"},
  };
  for (const auto& b : bad) EXPECT_FALSE(util::ParseMultipart(b.content_type, b.body)) << b.why;
}

}  // namespace
}  // namespace korvane
