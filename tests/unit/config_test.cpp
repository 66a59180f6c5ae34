/*
 * Checks how configuration travels from a mode name to usable settings: ChooseMode picks a name,
 * ParseConfig turns YAML text into a record, and Database settings become a DSN string and a
 * keyword list for the connection. Those tests pass text and structs straight in and share
 * nothing. The LoadConfig test works on process-wide state instead, the working directory and
 * ENV_MODE, against files in a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "internal/db/postgres.hpp"

namespace korvane::config {
namespace {

TEST(ConfigMode, OnlyTheThreeExactNamesAreModes) {
  EXPECT_EQ(ChooseMode("local"), "local");
  EXPECT_EQ(ChooseMode("production"), "production");
  EXPECT_EQ(ChooseMode("development"), "development");
  for (const char* other : {"", "Local", "PRODUCTION", "staging", " local"}) EXPECT_EQ(ChooseMode(other), "development") << other;
  // std::getenv returns null for an unset variable, so null has to be accepted as input.
  EXPECT_EQ(ChooseMode(nullptr), "development");
}

TEST(ConfigParse, KeysIgnoreCaseAndScalarsAreLenient) {
  auto config = ParseConfig(R"(
Server:
  PORT: 8080
  max-connections: 5000
  Max-Queued-Requests: 64
  max-body-memory-mib: 128
postgresql:
  Host: db.internal
  port: 5432
  ssl-mode: disable
  max-idle-connections-in-second: "0123"
  max-open-connections-in-second: 20
  connection-max-life-time-in-second: 300
  debug: true
jwt:
  token:
    SECRET: s3cret
    expires-ttl: 1
log:
  log_format: json
  log_level: Warning
s3:
  access_key_id: key
  host_url: http://files
onlyoffice:
  url: http://editor
  token: 42
)");
  ASSERT_TRUE(config) << config.error().message();
  // Port is text, so the YAML number 8080 arrives as the string "8080"; OnlyOffice.Token below
  // turns 42 into "42" the same way.
  EXPECT_EQ(config->Server.Port, "8080");
  EXPECT_EQ(config->Server.MaxConnections, 5000);
  EXPECT_EQ(config->Server.MaxQueuedRequests, 64);
  EXPECT_EQ(config->Server.MaxBodyMemoryMiB, 128);
  EXPECT_EQ(config->Database.Host, "db.internal");
  EXPECT_EQ(config->Database.Port, "5432");
  // The quoted "0123" still counts as an integer; read as octal it would give 83.
  EXPECT_EQ(config->Database.MaxIdleConnectionsInSecond, 123);  // decimal, never octal
  EXPECT_EQ(config->Database.MaxOpenConnectionsInSecond, 20);
  EXPECT_EQ(config->Database.ConnectionMaxLifetimeInSecond, 300);
  EXPECT_TRUE(config->Database.Debug);
  EXPECT_EQ(config->Jwt.Token.Secret, "s3cret");
  EXPECT_EQ(config->Jwt.Token.ExpiresTTL, 1);
  EXPECT_EQ(config->Log.LogLevel, "Warning");
  EXPECT_EQ(config->S3Config.GetAccessKeyID(), "key");
  EXPECT_EQ(config->S3Config.GetHostURL(), "http://files");
  EXPECT_EQ(config->OnlyOffice.Token, "42");
  // Missing keys stay empty or zero.
  EXPECT_EQ(config->Database.DB, "");
  EXPECT_EQ(config->S3Config.GetEndpoint(), "");
}

TEST(ConfigParse, UndecodableValuesAreRefused) {
  // In order: a word for an integer, a list for a section, a word that is no boolean, a list for a
  // scalar, and malformed YAML. Each ends in the same error prefix.
  for (const char* yaml : {"postgresql:\n  max-open-connections-in-second: many\n", "server: [1, 2]\n",
                           "postgresql:\n  debug: maybe\n", "server:\n  port: [1]\n", "server: : :\n  - x"}) {
    auto config = ParseConfig(yaml);
    ASSERT_FALSE(config) << yaml;
    EXPECT_TRUE(config.error().message().starts_with("failed to unmarshal config: ")) << config.error().message();
  }
  EXPECT_TRUE(ParseConfig(""));  // an empty file is an empty configuration
}

TEST(ConfigDSN, FormatsEveryFieldInOrder) {
  Database d;
  d.Host = "h";
  d.Port = "5432";
  d.DB = "app";
  d.Username = "u";
  d.Password = "p";
  d.SslMode = "disable";
  EXPECT_EQ(d.DSN(), "host=h port=5432 dbname=app user=u password=p sslmode=disable TimeZone=Asia/Jakarta");
}


// The six fields set here each become a keyword, so a default Database gives exactly six fewer
// than this one.
TEST(ConfigDSN, ConnectionSettingsCarryTheSameFieldsAndTheSessionZone) {
  Database d;
  d.Host = "db";
  d.Port = "5433";
  d.DB = "app";
  d.Username = "u";
  d.Password = "p w'\\";
  d.SslMode = "require";
  auto settings = db::ConnectSettings::FromConfig(d);
  auto get = [&](std::string_view key) -> std::string {
    for (auto& [k, v] : settings.keywords)
      if (k == key) return v;
    return "<absent>";
  };
  EXPECT_EQ(get("host"), "db");
  EXPECT_EQ(get("port"), "5433");
  EXPECT_EQ(get("dbname"), "app");
  EXPECT_EQ(get("user"), "u");
  EXPECT_EQ(get("password"), "p w'\\") << "passed as a keyword value, so no quoting is needed";
  EXPECT_EQ(get("sslmode"), "require");
  EXPECT_NE(get("options").find("-c TimeZone=Asia/Jakarta"), std::string::npos) << get("options");
  // Empty fields are left to the client library's defaults.
  EXPECT_EQ(db::ConnectSettings::FromConfig(Database{}).keywords.size(), settings.keywords.size() - 6);
}

// The only test of the process-wide loader: it reads once per process.
TEST(ConfigLoad, ReadsTheModeFileOnceFromTheWorkingDirectory) {
  // mkdtemp overwrites the XXXXXX in place, so this has to be a writable array.
  char dir[] = "/tmp/korvane-config.XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  std::string root = dir;
  ASSERT_EQ(::mkdir((root + "/infra").c_str(), 0755), 0);
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // LoadConfig reads it; a second write replaces the old content.
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(root + "/infra/" + name) << text; };
  write("local.yaml", "server:\n  port: 1111\n");
  write("development.yaml", "server:\n  port: 2222\n");
  char* saved_cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir), 0);
  ::setenv("ENV_MODE", "Local", 1);  // not a mode: the development file
  auto first = LoadConfig();
  // Both the file and the mode change after the first load. A second read would give 3333 or 1111,
  // so 2222 shows that neither is looked at again.
  write("development.yaml", "server:\n  port: 3333\n");
  ::setenv("ENV_MODE", "local", 1);
  auto second = LoadConfig();
  // Cleanup comes before the checks on the results, since a failing ASSERT returns from the test
  // at once and would skip it.
  ASSERT_EQ(::chdir(saved_cwd), 0);
  std::free(saved_cwd);
  ::unsetenv("ENV_MODE");
  std::filesystem::remove_all(root);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Server.Port, "2222");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Server.Port, "2222") << "later calls return the same record without reading again";
}

}  // namespace
}  // namespace korvane::config
