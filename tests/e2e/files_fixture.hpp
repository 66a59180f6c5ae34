/*
 * Gives the file tests their multipart builder, direct reads of the S3 store and a fixture that
 * starts one server per suite. StartServer brings up the fake editor, writes its address and the
 * store's into the server's YAML, starts the server, then creates and signs in the user whose
 * token Upload and Call send. The fixture's state is static, so an editor reply set by one test
 * stays until another replaces it.
 */
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>

#include "tests/support/fake_http.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// A running server wired to the local S3 store (public URLs on the store itself) and to a stand-in
// document editor, with one signed-in user.
namespace korvane::e2e {

using OJson = nlohmann::ordered_json;

inline int StorePort() {
  std::string endpoint = testing::Env("KORVANE_TEST_S3_ENDPOINT", "http://127.0.0.1:1");
  return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

inline std::string StoreUrl() { return testing::Env("KORVANE_TEST_S3_ENDPOINT", "http://127.0.0.1:1") + "/"; }

// The stored object's bytes and content type, straight from the store.
inline testing::HttpAnswer StoreGet(const std::string& path) { return testing::Http(StorePort(), "GET", path); }

// The number of objects under the prefix in the bucket.
inline int StoreCount(const std::string& bucket, const std::string& prefix) {
  // The prefix goes into the query as it is, so it must need no URL encoding.
  auto listing = StoreGet("/" + bucket + "?prefix=" + prefix);
  if (listing.status == 404) return 0;
  int count = 0;
  for (std::size_t at = listing.body.find("<Key>"); at != std::string::npos; at = listing.body.find("<Key>", at + 1))
    ++count;
  return count;
}

// The defaults describe a complete PDF part, so a test sets just the fields it is about. An empty
// filename or content_type is left out of the part's headers altogether.
struct FilePart {
  std::string name = "file";
  std::string filename = "memo.pdf";
  std::string content_type = "application/pdf";
  std::string content;
};

inline constexpr const char* kBoundary = "----korvane-test-boundary";

inline std::string MultipartBody(const std::vector<FilePart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    // The empty line ends the part's headers; the line break after the content belongs to the next
    // delimiter and is not part of the file.
    body += "\r\n" + p.content + "\r\n";
  }
  body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

// The editor's secret of the test servers.
inline constexpr const char* kEditorSecret = "editor-secret";

class FilesApiTest : public ::testing::Test {
 protected:
  static std::string Yaml(int port, const std::string& editor_url, const std::string& editor_secret) {
    std::string yaml = testing::ServerProcess::DefaultYaml(port);
    // Rewrites one line of a section: the search starts at the section's header, and the line
    // break and two blanks before the key keep url from matching host_url. Section and key must
    // exist in the default YAML, since a failed find turns into position 0 after the + 1.
    auto replace_line = [&](const std::string& key, const std::string& value, const std::string& section) {
      auto at = yaml.find("\n  " + key + ":", yaml.find(section + ":\n")) + 1;
      auto end = yaml.find('\n', at);
      yaml.replace(at, end - at, "  " + key + ": \"" + value + "\"");
    };
    replace_line("host_url", StoreUrl(), "s3");
    replace_line("url", editor_url, "onlyoffice");
    replace_line("token", editor_secret, "onlyoffice");
    return yaml;
  }

  // The order follows need: the editor's address goes into the YAML, and signing in takes a
  // listening server. A failed ASSERT just returns from this function, which is why SetUp looks at
  // the server again.
  static void StartServer(const std::string& editor_secret = kEditorSecret,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
    editor_ = std::make_unique<testing::FakeHttpServer>([](const testing::SeenRequest& r) {
      // Called outside the lock, so a reply may wait for another request to arrive.
      std::function<testing::FakeReply(const testing::SeenRequest&)> reply;
      {
        std::lock_guard lock(reply_mu_);
        reply = editor_reply_;
      }
      return reply ? reply(r) : testing::FakeReply{.status = 404};
    });
    testing::ServerProcess::Options options;
    options.port = testing::FreePort();
    options.yaml = Yaml(options.port, editor_->Url(""), editor_secret);
    options.env = std::move(env);
    server_ = std::make_unique<testing::ServerProcess>(options);
    ASSERT_TRUE(server_->Listening()) << server_->Stderr();
    testing::NewUser person;
    person.email = "editor-user@example.test";
    user_ = testing::CreateUser(person);
    token_ = testing::SignIn(server_->port(), user_);
  }

  static void SetUpTestSuite() { StartServer(); }
  // A suite whose server did not start fails every test (instead of skipping them).
  void SetUp() override { ASSERT_TRUE(server_ && server_->Listening()) << (server_ ? server_->Stderr() : ""); }
  static void TearDownTestSuite() {
    // The server goes first, so that it cannot call an editor that is already gone.
    server_.reset();
    editor_.reset();
  }

  static void SetEditorReply(std::function<testing::FakeReply(const testing::SeenRequest&)> reply) {
    std::lock_guard lock(reply_mu_);
    editor_reply_ = std::move(reply);
  }

  static testing::HttpAnswer Upload(const std::string& path, const std::string& body,
                                    const std::string& content_type = std::string("multipart/form-data; boundary=") +
                                                                      kBoundary,
                                    bool signed_in = true) {
    std::map<std::string, std::string> headers{{"Content-Type", content_type}};
    if (signed_in) headers["Authorization"] = "Bearer " + token_;
    return testing::Http(server_->port(), "POST", path, headers, body, std::chrono::seconds(60));
  }

  static testing::HttpAnswer Call(const std::string& method, const std::string& target, const std::string& body = "",
                                  std::map<std::string, std::string> headers = {}) {
    // emplace keeps an entry that is already there, so a test can pass its own Authorization
    // header.
    headers.emplace("Authorization", "Bearer " + token_);
    if (!body.empty()) headers.emplace("Content-Type", "application/json");
    return testing::Http(server_->port(), method, target, headers, body, std::chrono::seconds(60));
  }

  // With exceptions off, a body that is not JSON gives a discarded value, so the test's comparison
  // fails instead of the parse throwing.
  static OJson Json(const testing::HttpAnswer& a) { return OJson::parse(a.body, nullptr, false); }

  static OJson PlainError(int status, const std::string& error) {
    return OJson{{"error", error}, {"message", ""}, {"code", status}};
  }

  static inline std::unique_ptr<testing::FakeHttpServer> editor_;
  static inline std::mutex reply_mu_;
  static inline std::function<testing::FakeReply(const testing::SeenRequest&)> editor_reply_;
  static inline std::unique_ptr<testing::ServerProcess> server_;
  static inline testing::TestUser user_;
  static inline std::string token_;
};

}  // namespace korvane::e2e
