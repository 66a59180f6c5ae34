/*
 * Turns the YAML settings file of the chosen mode into a typed record. The text is parsed into a
 * node tree, a decoder copies the named keys into a record that starts out with its defaults, and
 * the metrics address is tried out before the record is handed back. Absent and null keys leave
 * the default in place, while a value of the wrong kind fails the whole load. The result, good or
 * bad, is kept for the life of the process. The length of the signing secret is a separate check
 * that the caller has to make.
 */
#include "config/config.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace korvane::config {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter for bytes above 0x7F: where char is signed they are negative, and tolower is
  // undefined for such values.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The child of a mapping whose key matches without regard to case; an undefined node when absent.
YAML::Node Child(const YAML::Node& map, std::string_view key) {
  if (!map || !map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  // The first match in the mapping's order wins, so with both "Port" and "port" present the later
  // one is not read.
  for (auto it = map.begin(); it != map.end(); ++it)
    if (it->first.IsScalar() && EqualsIgnoreCase(it->first.Scalar(), key)) return it->second;
  return YAML::Node(YAML::NodeType::Undefined);
}

// Copies single keys of the document into fields the caller owns. A getter writes its target only
// when it found a usable value, so the defaults survive absent and null keys. Faults do not stop
// the decoding: the caller makes all its calls and then looks at error() once.
class Decoder {
 public:
  explicit Decoder(YAML::Node root) : root_(std::move(root)) {}

  void Text(std::string_view section, std::string_view key, std::string& out) {
    if (auto node = Lookup(section, key)) {
      if (node->IsScalar()) {
        out = node->Scalar();
      } else if (!node->IsNull()) {
        Fault(section, key, "expected a text value");
      }
    }
  }

  template <class Int>
  void Integer(std::string_view section, std::string_view key, Int& out) {
    auto node = Lookup(section, key);
    if (!node || node->IsNull()) return;
    if (!node->IsScalar()) return Fault(section, key, "expected an integer");
    std::string text = node->Scalar();
    // Decimal only: "0123" is one hundred and twenty-three, not octal.
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    Int value{};
    // from_chars neither skips blanks nor takes a plus sign, which is why the sign was removed
    // above. The end test refuses trailing text: "20x" stops at the x and is a fault, and so is a
    // number too large for Int. The target is assigned after these tests, so a fault leaves it as
    // it was.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return Fault(section, key, fmt::format("cannot parse '{}' as int", text));
    out = value;
  }

  void Flag(std::string_view section, std::string_view key, bool& out) {
    auto node = Lookup(section, key);
    if (!node || node->IsNull()) return;
    if (!node->IsScalar()) return Fault(section, key, "expected a flag");
    const std::string& text = node->Scalar();
    // The spellings are matched exactly, so "tRUE" and "yes" are faults. A quoted empty string
    // counts as false, unlike a null value, which leaves the default.
    for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"})
      if (text == yes) {
        out = true;
        return;
      }
    for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False", ""})
      if (text == no) {
        out = false;
        return;
      }
    Fault(section, key, fmt::format("cannot parse '{}' as bool", text));
  }

  // A section given as something other than a mapping cannot be decoded into its record.
  void Section(std::string_view section) {
    // Lookup treats a section that is no mapping as absent. Without this check "server: 8080"
    // would silently give a server with default settings.
    YAML::Node node = Child(root_, section);
    if (node && !node.IsMap() && !node.IsNull()) Fault(section, "", "expected a map");
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  std::optional<YAML::Node> Lookup(std::string_view section, std::string_view dotted_key) {
    // Nodes are handles: assigning one writes through to the document, so walk with reset().
    YAML::Node node;
    node.reset(Child(root_, section));
    std::string_view rest = dotted_key;
    while (node && node.IsMap() && !rest.empty()) {
      // For "token.secret" the first pass takes "token" and leaves "secret"; the second finds no
      // dot, takes the rest and leaves nothing. A key that itself contains a dot can therefore not
      // be reached.
      auto dot = rest.find('.');
      YAML::Node next = Child(node, rest.substr(0, dot));
      node.reset(next);
      rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    // Text left over means the walk met something that is not a mapping before the last part of
    // the key.
    if (!rest.empty() || !node || !node.IsDefined()) return std::nullopt;
    return node;
  }

  void Fault(std::string_view section, std::string_view key, std::string_view what) {
    // The first fault is kept and later ones are dropped, so the message names the earliest bad
    // key in the order of the calls, as 'server.port', or 'server' for a whole section.
    if (!error_) error_ = fmt::format("'{}{}{}' {}", section, key.empty() ? "" : ".", key, what);
  }

  YAML::Node root_;
  std::optional<std::string> error_;
};

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno before the message is made.
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string Database::DSN() const {
  return fmt::format("host={} port={} dbname={} user={} password={} sslmode={} TimeZone=Asia/Jakarta", Host, Port, DB,
                     Username, Password, SslMode);
}

std::string ChooseMode(const char* env_mode) {
  // The mode becomes part of a file name in LoadConfig; with this fixed list ENV_MODE can select
  // three files and no other path. The match is exact, so "Production" gives "development".
  std::string_view mode = env_mode ? env_mode : "";
  if (mode == "local" || mode == "development" || mode == "production") return std::string(mode);
  return "development";
}

Result<Config> ParseConfig(std::string_view yaml_text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    return Fail(ErrorKind::kInvalid, fmt::format("failed to unmarshal config: {}", e.what()));
  }
  // An empty document loads as null and is accepted: the record then has its defaults throughout.
  if (root && !root.IsMap() && !root.IsNull())
    return Fail(ErrorKind::kInvalid, "failed to unmarshal config: the document is not a mapping");

  Config config;
  Decoder d(root);
  // Sections are checked first, so a malformed one is reported ahead of a fault in a single key.
  for (std::string_view section : {"server", "postgresql", "jwt", "log", "s3", "onlyoffice"}) d.Section(section);
  d.Text("server", "port", config.Server.Port);
  d.Text("server", "common-url", config.Server.BaseUrl);
  d.Text("server", "local-url", config.Server.LocalUrl);
  d.Integer("server", "max-connections", config.Server.MaxConnections);
  d.Integer("server", "max-queued-requests", config.Server.MaxQueuedRequests);
  d.Integer("server", "max-body-memory-mib", config.Server.MaxBodyMemoryMiB);
  d.Text("server", "metrics-port", config.Server.MetricsPort);
  auto& db = config.Database;
  d.Text("postgresql", "host", db.Host);
  d.Text("postgresql", "port", db.Port);
  d.Text("postgresql", "db", db.DB);
  d.Text("postgresql", "driver", db.Driver);
  d.Text("postgresql", "username", db.Username);
  d.Text("postgresql", "password", db.Password);
  d.Text("postgresql", "ssl-mode", db.SslMode);
  d.Flag("postgresql", "debug", db.Debug);
  d.Integer("postgresql", "max-idle-connections-in-second", db.MaxIdleConnectionsInSecond);
  d.Integer("postgresql", "max-open-connections-in-second", db.MaxOpenConnectionsInSecond);
  d.Integer("postgresql", "connection-max-life-time-in-second", db.ConnectionMaxLifetimeInSecond);
  d.Text("jwt", "token.secret", config.Jwt.Token.Secret);
  d.Integer("jwt", "token.expires-ttl", config.Jwt.Token.ExpiresTTL);
  d.Text("log", "log_format", config.Log.LogFormat);
  d.Text("log", "log_level", config.Log.LogLevel);
  auto& s3 = config.S3Config;
  d.Text("s3", "access_key_id", s3.AccessKeyID);
  d.Text("s3", "access_key_secret", s3.AccessKeySecret);
  d.Text("s3", "endpoint", s3.Endpoint);
  d.Text("s3", "bucket_name", s3.BucketName);
  d.Text("s3", "photo_folder", s3.PhotoFolder);
  d.Text("s3", "log_level", s3.LogLevel);
  d.Text("s3", "host_url", s3.HostURL);
  d.Text("onlyoffice", "url", config.OnlyOffice.URL);
  d.Text("onlyoffice", "token", config.OnlyOffice.Token);
  if (d.error()) return Fail(ErrorKind::kInvalid, "failed to unmarshal config: " + *d.error());
  // The address is parsed here just to refuse a bad value at load time; the parsed form is dropped
  // and worked out again when the listener starts.
  if (auto metrics = MetricsListenAddress(config.Server); !metrics)
    return Fail(ErrorKind::kInvalid, "failed to unmarshal config: " + metrics.error().message());
  return config;
}

Result<std::optional<ListenAddress>> MetricsListenAddress(const Server& server) {
  std::string_view text = server.MetricsPort;
  if (text.empty() || text == "0") return std::optional<ListenAddress>();
  ListenAddress out;
  std::string_view port = text;
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9464"
  // splits into "[::1]" and "9464", and the brackets then come off. A bare "9464" has no colon and
  // leaves the host empty.
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    bool host_ok = !host.empty();
    // Hex digits, dots and colons pass, so a name such as "localhost" is refused, as is the empty
    // host of ":9464".
    for (unsigned char c : host)
      if (!std::isxdigit(c) && c != '.' && c != ':') host_ok = false;
    if (!host_ok) return Fail(ErrorKind::kInvalid, "'server.metrics-port' needs an IP address before ':'");
    out.host = std::string(host);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return Fail(ErrorKind::kInvalid, fmt::format("'server.metrics-port' cannot parse '{}' as a port", port));
  out.port = std::string(port);
  return std::optional<ListenAddress>(std::move(out));
}

Status CheckSecrets(const Config& config) {
  if (config.Jwt.Token.Secret.size() < kMinJwtSecretBytes)
    return Fail(ErrorKind::kInvalid, fmt::format("jwt.token.secret must be at least {} bytes long", kMinJwtSecretBytes));
  return Ok();
}

Result<Config> LoadConfig() {
  static std::once_flag config_once;
  static std::optional<Result<Config>> config;
  // A failure is stored like a success, so a later call returns the same error without reading the
  // file again. CALLBACK_BASE_URL is read inside the same block, so changing it afterwards has no
  // effect.
  std::call_once(config_once, [] {
    std::string path = "infra/" + ChooseMode(std::getenv("ENV_MODE")) + ".yaml";
    auto content = ReadFile(path);
    if (!content) {
      config = Fail(ErrorKind::kInvalid, fmt::format("failed to read config file: {}", content.error().message()));
      return;
    }
    config = ParseConfig(*content);
    if (*config) {
      const char* callback_base = std::getenv("CALLBACK_BASE_URL");
      (*config)->OnlyOffice.CallbackBaseURL = callback_base ? callback_base : "";
    }
  });
  return *config;
}

}  // namespace korvane::config
