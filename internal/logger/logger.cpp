#include "internal/logger/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

namespace korvane::logger {

namespace {

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<bool> json{false};
  std::atomic<int> fd{1};
  std::mutex write_mutex;
};

State& GlobalState() {
  static State state;
  return state;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;  // a line that cannot be written is lost
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool NeedsQuoting(std::string_view text) {
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+') continue;
    return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

void AppendTextValue(std::string& out, std::string_view text) {
  if (NeedsQuoting(text))
    AppendQuoted(out, text);
  else
    out += text;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarn: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

Status Configure(std::string_view level_name, std::string_view format, int fd) {
  auto level = ParseLevel(level_name);
  if (!level) return Fail(ErrorKind::kInvalid, fmt::format("not a valid log level: \"{}\"", level_name));
  State& state = GlobalState();
  state.level = static_cast<int>(*level);
  state.json = format == "json";
  state.fd = fd;
  return Ok();
}

void Setup(std::string_view level_name, std::string_view format) {
  if (auto status = Configure(level_name, format); !status) {
    StdLog(status.error().message());
    std::exit(1);
  }
}

bool Enabled(Level level) { return static_cast<int>(level) <= GlobalState().level.load(std::memory_order_relaxed); }

std::string FormatLine(Level level, std::string_view msg, const Fields& fields, bool json, const Time& at) {
  // "warning" is the level's name when parsed; lines print it as "warning" too.
  std::string_view name = LevelName(level);
  if (json) {
    nlohmann::json line = nlohmann::json::object();
    for (const auto& [key, value] : fields) line[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    line["level"] = name;
    line["msg"] = msg;
    line["time"] = at.ToRfc3339Seconds();
    std::string out = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
    return out;
  }
  std::string out = "time=\"";
  out += at.ToRfc3339Seconds();
  out += "\" level=";
  out += name;
  out += " msg=";
  AppendTextValue(out, msg);
  for (const auto& [key, value] : fields) {
    out += ' ';
    out += key;
    out += '=';
    AppendTextValue(out, value ? std::string_view(*value) : std::string_view("<nil>"));
  }
  out += '\n';
  return out;
}

std::string FormatMap(const std::map<std::string, std::string>& values) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

Entry Entry::WithField(std::string key, std::optional<std::string> value) const {
  Entry out = *this;
  out.fields_[std::move(key)] = std::move(value);
  return out;
}

void Entry::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  State& state = GlobalState();
  std::string line = FormatLine(level, msg, fields_, state.json.load(std::memory_order_relaxed), Time::Now());
  std::lock_guard lock(state.write_mutex);
  WriteAll(state.fd.load(std::memory_order_relaxed), line);
}

ContextLogger NewContextLogger(const appcontext::Context& ctx, std::string_view method) {
  Fields fields;
  for (auto& [key, value] : appcontext::LogFields(ctx)) fields.emplace(key, std::move(value));
  fields.emplace("Method", std::string(method));
  return ContextLogger(Entry(std::move(fields)));
}

const ContextLogger& NonContext() {
  static const ContextLogger logger{Entry{}};
  return logger;
}

Entry FromContext(const appcontext::Context&) { return Entry{}; }

void StdLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out = prefix;
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  WriteAll(2, out);
}

}  // namespace korvane::logger
