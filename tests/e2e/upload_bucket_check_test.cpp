/*
 * Runs a server process against a fake object store and compares the exact requests that each
 * upload causes. The store's handler remembers created buckets and refuses objects for unknown
 * ones, and the test empties that memory to imitate a removal from outside. Seen moves a cursor
 * along the store's request log, so it must be called after each upload for the expected lists to
 * match.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "tests/e2e/files_fixture.hpp"

// The server against an object store of its own (a fake that keeps which buckets exist), so that a
// bucket can be removed behind the server's back and every request the server sends can be seen.
namespace korvane::e2e {
namespace {

class UploadBucketCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<testing::FakeHttpServer>([this](const testing::SeenRequest& r) {
      // The test body clears the set while the fake server may be handling requests, so both sides
      // take this mutex.
      std::lock_guard lock(mu_);
      std::string path = r.target.substr(0, r.target.find('?'));
      // For "/documents/k1" the second slash is at 10, giving the 9 characters "documents".
      // Without a second slash the count is huge and substr stops at the end of the path.
      std::string bucket = path.substr(1, path.find('/', 1) - 1);
      bool object = path.find('/', 1) != std::string::npos;
      if (r.method == "HEAD" && !object) return testing::FakeReply{.status = buckets_.contains(bucket) ? 200 : 404};
      if (r.method == "PUT" && !object) {
        buckets_.insert(bucket);
        return testing::FakeReply{};
      }
      if (r.method == "PUT" && buckets_.contains(bucket)) return testing::FakeReply{};
      return testing::FakeReply{.status = 404, .body = "<Error><Code>NoSuchBucket</Code></Error>"};
    });
    testing::ServerProcess::Options options;
    options.port = testing::FreePort();
    std::string yaml = testing::ServerProcess::DefaultYaml(options.port);
    // Searching from the s3 section leaves keys of the same name in earlier sections alone. The
    // position ends up just past the opening quote, and the text up to the closing quote is
    // replaced; both keys must be present.
    for (const char* key : {"\n  endpoint: \"", "\n  host_url: \""}) {
      auto at = yaml.find(key, yaml.find("\ns3:\n")) + std::string_view(key).size();
      yaml.replace(at, yaml.find('"', at) - at, store_->Url(""));
    }
    options.yaml = yaml;
    server_ = std::make_unique<testing::ServerProcess>(options);
    ASSERT_TRUE(server_->Listening()) << server_->Stderr();
    testing::NewUser person;
    person.email = "bucket-check@example.test";
    token_ = testing::SignIn(server_->port(), testing::CreateUser(person));
  }

  int Upload() {
    return testing::Http(server_->port(), "POST", "/api/v1/files/documents",
                         {{"Authorization", "Bearer " + token_},
                          {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                         MultipartBody({{.content = "letter"}}))
        .status;
  }

  // The requests the store saw since the last call, as "METHOD path-and-query" with the object's key
  // shortened to "<key>".
  std::vector<std::string> Seen() {
    std::vector<std::string> out;
    auto all = store_->Requests();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      const auto& t = all[i].target;
      // A slash counts only before the query, so "/documents?prefix=a/b" would still be a bucket
      // request. Without a query, find gives npos and the slash counts.
      bool object = t.find('/', 1) != std::string::npos && t.find('/', 1) < t.find('?');
      out.push_back(all[i].method + " " + (object ? t.substr(0, t.find('/', 1)) + "/<key>" : t));
    }
    seen_ = all.size();
    return out;
  }

  // Members are destroyed in reverse order: the server goes before the store it talks to, and the
  // store before the set and mutex its handler uses.
  std::mutex mu_;
  std::set<std::string> buckets_;
  std::size_t seen_ = 0;
  std::unique_ptr<testing::FakeHttpServer> store_;
  std::unique_ptr<testing::ServerProcess> server_;
  std::string token_;
};

TEST_F(UploadBucketCheckTest, AnUploadIntoABucketRemovedBehindTheServersBackStillSucceeds) {
  using Requests = std::vector<std::string>;
  const Requests checked = {"HEAD /documents?max-keys=0", "PUT /documents/<key>"};
  const Requests created = {"HEAD /documents?max-keys=0", "PUT /documents", "PUT /documents/<key>"};

  ASSERT_EQ(Upload(), 200);
  EXPECT_EQ(Seen(), created) << "the first upload creates the bucket";
  ASSERT_EQ(Upload(), 200);
  EXPECT_EQ(Seen(), checked) << "each upload checks the bucket once";

  {
    // The lock must be released before the next upload, because the handler needs it to answer.
    std::lock_guard lock(mu_);
    buckets_.clear();  // removed by someone else while the server runs
  }
  ASSERT_EQ(Upload(), 200);
  EXPECT_EQ(Seen(), created) << "the removal is seen by the next upload's check";
  ASSERT_EQ(Upload(), 200);
  EXPECT_EQ(Seen(), checked);
}

}  // namespace
}  // namespace korvane::e2e
