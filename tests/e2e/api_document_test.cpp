#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// The API document as the real binary serves it, checked by the outside tools the clients use: the linter
// and a real browser running the explorer.
namespace korvane::testing {
namespace {

using nlohmann::json;

// Runs a command; its exit status and what it printed (standard error joined in).
std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, "popen failed"};
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Where the document is kept for the answer check after the suites.
std::string DocumentPath() {
  std::filesystem::create_directories(ContractDir());
  return ContractDir() + "/openapi.json";
}

TEST(ApiDocument, IsServedWithoutSignInDescribesTheRoutesAndLintsClean) {
  ServerProcess server;
  ASSERT_TRUE(server.Listening()) << server.Stderr();
  auto answer = Http(server.port(), "GET", "/api/v1/openapi.json");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  json doc = json::parse(answer.body);
  EXPECT_EQ(doc["openapi"], "3.1.0");
  { std::ofstream(DocumentPath()) << answer.body; }

  // What the rows tell, read back from the document: guards, parameters, bodies and failure answers.
  const json& paths = doc["paths"];
  const json& create_label = paths["/api/v1/master/labels"]["post"];
  EXPECT_EQ(create_label["x-admin"], true);
  EXPECT_EQ(create_label["x-signed-in"], true);
  EXPECT_TRUE(create_label["responses"].contains("403"));
  EXPECT_EQ(create_label["requestBody"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/CreateLabelRequest");
  const json& get_letter = paths["/api/v1/letters/outgoing/{id}"]["get"];
  EXPECT_EQ(get_letter["parameters"][0]["schema"]["format"], "uuid");
  EXPECT_TRUE(get_letter["responses"].contains("400"));
  EXPECT_FALSE(get_letter["responses"].contains("403")) << "no administrator guard on the route";
  const json& users = paths["/api/v1/users"]["get"];
  EXPECT_EQ(users["x-permissions"], json::array({"user.read"}));
  const json& login = paths["/api/v1/auth/login"]["post"];
  EXPECT_EQ(login["x-signed-in"], false);
  EXPECT_EQ(login["security"], json::array());
  EXPECT_TRUE(login["responses"].contains("401")) << "the sign-in's own refusal of a credential";
  const json& callback = paths["/api/v1/onlyoffice/callback/{key}"]["post"];
  EXPECT_EQ(callback["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/EditorAnswer");

  // Every schema a route refers to is in the document.
  std::set<std::string> missing;
  std::function<void(const json&)> walk = [&](const json& node) {
    if (node.is_object()) {
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (it.key() == "$ref" && it->is_string()) {
          std::string ref = *it;
          const std::string prefix = "#/components/";
          auto rest = ref.substr(prefix.size());
          auto slash = rest.find('/');
          if (!doc["components"][rest.substr(0, slash)].contains(rest.substr(slash + 1))) missing.insert(ref);
        }
        walk(*it);
      }
    } else if (node.is_array()) {
      for (const auto& item : node) walk(item);
    }
  };
  walk(doc);
  EXPECT_TRUE(missing.empty()) << json(missing).dump();

  // The explorer's files come from the server itself: the page names no other host.
  const std::pair<const char*, const char*> files[] = {
      {"/docs", "text/html; charset=utf-8"},
      {"/docs/explorer.js", "text/javascript; charset=utf-8"},
      {"/docs/swagger-ui.css", "text/css; charset=utf-8"},
      {"/docs/swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& [path, type] : files) {
    auto file = Http(server.port(), "GET", path);
    EXPECT_EQ(file.status, 200) << path;
    EXPECT_EQ(file.Header("Content-Type"), type) << path;
    EXPECT_GT(file.body.size(), 100u) << path;
    if (std::string_view(path) == "/docs" || std::string_view(path) == "/docs/explorer.js")
      for (const char* scheme : {"http://", "https://"})
        EXPECT_EQ(file.body.find(scheme), std::string::npos) << path << " refers to another host";
  }

  auto [status, output] = RunCommand("cd '" + SourceDir() + "' && REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true "
                              "node_modules/.bin/redocly lint --config tests/contract/redocly.yaml '" + DocumentPath() + "'");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Woohoo! Your API description is valid."), std::string::npos) << output;
}

// The explorer in headless Chromium: the page loads from the server alone, shows every route group,
// signs in through its own sign-in route and runs a signed-in request.
TEST(ApiDocument, ExplorerSignsInAndRunsASignedInRequestInABrowser) {
  auto user = CreateUser({.email = "explorer@example.com", .password = "explorer-pass-1", .role_codes = {"admin"}});
  ServerProcess server;
  ASSERT_TRUE(server.Listening()) << server.Stderr();
  auto doc = json::parse(Http(server.port(), "GET", "/api/v1/openapi.json").body);
  std::string groups;
  for (const auto& tag : doc["tags"]) groups += (groups.empty() ? "" : ",") + tag["name"].get<std::string>();
  auto [status, output] =
      RunCommand("cd '" + SourceDir() + "' && node tests/contract/explorer_browser.mjs 'http://127.0.0.1:" +
          std::to_string(server.port()) + "' '" + user.email + "' '" + user.password + "' '" + groups + "'");
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace korvane::testing
