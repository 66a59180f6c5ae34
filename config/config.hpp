#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace korvane::config {

struct Server {
  std::string Port;
  std::string BaseUrl;
  std::string LocalUrl;
  // Limits of the HTTP server; 0 (or absent) takes the server's default.
  int MaxConnections = 0;
  int MaxQueuedRequests = 0;
  int MaxBodyMemoryMiB = 0;
  // The metrics listener: "PORT" (every interface) or "HOST:PORT"; empty or "0": none.
  std::string MetricsPort;
};

// Where a listener binds: an IPv4 or IPv6 address (empty: every interface) and a port.
struct ListenAddress {
  std::string host;
  std::string port;
};

// The metrics listener of the settings; nullopt when it is off. Fails for a value that is no port or
// "HOST:PORT" (an IPv6 host in brackets: "[::1]:9464").
Result<std::optional<ListenAddress>> MetricsListenAddress(const Server& server);

struct Database {
  std::string Host;
  std::string Port;
  std::string DB;
  std::string Driver;
  std::string Username;
  std::string Password;
  std::string SslMode;
  bool Debug = false;
  int MaxIdleConnectionsInSecond = 0;
  int MaxOpenConnectionsInSecond = 0;
  std::int64_t ConnectionMaxLifetimeInSecond = 0;

  // "host=… port=… dbname=… user=… password=… sslmode=… TimeZone=Asia/Jakarta"
  std::string DSN() const;
};

struct Token {
  int ExpiresTTL = 0;
  std::string Secret;
};

struct Jwt {
  config::Token Token;
};

struct Log {
  std::string LogFormat;
  std::string LogLevel;
};

struct S3Config {
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string Endpoint;
  std::string BucketName;
  std::string PhotoFolder;
  std::string LogLevel;
  std::string HostURL;

  const std::string& GetAccessKeyID() const { return AccessKeyID; }
  const std::string& GetAccessKeySecret() const { return AccessKeySecret; }
  const std::string& GetEndpoint() const { return Endpoint; }
  const std::string& GetHostURL() const { return HostURL; }
};

struct OnlyOffice {
  std::string URL;
  std::string Token;
  // From the environment variable CALLBACK_BASE_URL, not the file: the callback route's public base as
  // the editor reaches it; empty when unset (the editor service then uses its built-in default).
  std::string CallbackBaseURL;
};

struct Config {
  config::Server Server;
  config::Database Database;
  config::Jwt Jwt;
  config::Log Log;
  config::S3Config S3Config;
  config::OnlyOffice OnlyOffice;
};

// "local", "development" or "production" exactly; anything else, or nothing, is "development".
std::string ChooseMode(const char* env_mode);

// Decodes YAML text into a fresh record: keys without regard to case, scalars leniently.
Result<Config> ParseConfig(std::string_view yaml_text);

// The shortest signing secret the server starts with: anyone who can guess the secret can sign a token
// for any user and any role.
inline constexpr std::size_t kMinJwtSecretBytes = 32;

// Settings the server must not run with. The message names the key, never its value.
Status CheckSecrets(const Config& config);

// Reads infra/<mode>.yaml (mode from ENV_MODE) and the environment's settings once per process; later
// calls return the same record.
// Failures: "failed to read config file: …" and "failed to unmarshal config: …".
Result<Config> LoadConfig();

}  // namespace korvane::config
