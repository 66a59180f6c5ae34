/*
 * Turns log calls into single text or JSON lines and sends them to one descriptor. An entry passes
 * the level check, is formatted by AppendLine and leaves through WriteLines, which writes directly
 * to files and character devices and queues for anything else. A thread that has called
 * GatherLines appends to a buffer of its own instead, emptied by FlushGathered or once it grows
 * large. Level, form and descriptor sit in process-wide atomics that Configure fills; before that
 * the defaults are info, text and descriptor 1, written through the queue.
 */
#include "internal/logger/logger.hpp"

#include "internal/logger/line_writer.hpp"
#include "internal/util/json_escape.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <condition_variable>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <climits>
#include <limits>
#include <utility>

namespace korvane::logger {

namespace {

// Loops because write may take only part of the data: if 40 of 100 bytes go out, the view moves on
// and the other 60 are tried next.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a line that cannot be written is lost
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<bool> json{false};
  std::atomic<int> fd{1};
  // A regular file or a character device (a terminal, /dev/null) takes each write whole, so lines of
  // any length are written directly from the request's thread.
  std::atomic<bool> whole_writes{false};
};

// Built on first use, so code that runs during static initialisation can already log with the
// defaults.
State& GlobalState() {
  static State state;
  return state;
}

bool TakesWholeWrites(int fd) {
  struct stat st {};
  // A descriptor that cannot be examined counts as not taking whole writes, so its lines go
  // through the queue.
  if (::fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISCHR(st.st_mode);
}

// Decides whether a text value may stand bare: user@host/1 may, while "a b" and "a=b" need quotes
// to stay one value. Empty text needs none and prints as nothing after the equals sign.
bool NeedsQuoting(std::string_view text) {
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+') continue;
    return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  // The bytes are read as unsigned so that UTF-8 sequences, whose bytes are 0x80 and up, pass
  // through unchanged; as negative chars they would fall under the control-character test below.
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
  // Returns before anything is stored, so a bad level name leaves the previous configuration in
  // force.
  if (!level) return Fail(ErrorKind::kInvalid, fmt::format("not a valid log level: \"{}\"", level_name));
  State& state = GlobalState();
  state.level = static_cast<int>(*level);
  state.json = format == "json";
  if (state.fd != fd) Flush();  // lines already queued go where they were meant to
  state.whole_writes = TakesWholeWrites(fd);
  state.fd = fd;
  return Ok();
}

void Setup(std::string_view level_name, std::string_view format) {
  if (auto status = Configure(level_name, format); !status) {
    StdLog(status.error().message());
    std::exit(1);
  }
}

// A lower number is more severe: at kInfo (4), kError (2) passes and kDebug (5) does not. Relaxed
// order is enough because the level guards no other data.
bool Enabled(Level level) { return static_cast<int>(level) <= GlobalState().level.load(std::memory_order_relaxed); }

namespace {

using util::AppendJsonString;

// The time text of the current second, formatted once per second and thread.
const std::string& SecondsText(const Time& at) {
  // Kept per thread, so no lock is needed. The starting minimum matches no real time, which makes
  // the first call format the text. The returned reference holds its text only until this thread
  // asks for another second or offset.
  thread_local std::int64_t second = std::numeric_limits<std::int64_t>::min();
  thread_local std::int32_t offset = 0;
  thread_local std::string text;
  if (at.Unix() != second || at.OffsetSeconds() != offset) {
    second = at.Unix();
    offset = at.OffsetSeconds();
    text = at.ToRfc3339Seconds();
  }
  return text;
}

}  // namespace

namespace {

// Compares names only, so the stable sorts keep fields of the same name in the order they were
// given.
bool ByName(const Fields::value_type& a, const Fields::value_type& b) { return a.first < b.first; }

}  // namespace

namespace {

// Appends the line to `out`: FormatLine's text, without a string of its own.
void AppendLine(std::string& out, Level level, std::string_view msg, const Fields& unsorted, bool json,
                const Time& at) {
  // Entries keep their fields sorted; a list given in another order is sorted here.
  Fields copy;
  const Fields* sorted = &unsorted;
  if (!std::is_sorted(unsorted.begin(), unsorted.end(), ByName)) {
    copy = unsorted;
    std::stable_sort(copy.begin(), copy.end(), ByName);
    sorted = &copy;
  }
  const Fields& fields = *sorted;
  std::string_view name = LevelName(level);
  const std::string& time = SecondsText(at);
  out.reserve(out.size() + 256 + msg.size());
  if (json) {
    // One object, keys in order: the entry's fields merged with "level", "msg" and "time".
    const std::pair<std::string_view, std::string_view> fixed[] = {{"level", name}, {"msg", msg}, {"time", time}};
    // Index of the next fixed key to print; the merge relies on both lists being in byte order,
    // where capitals precede small letters. With fields "Method" and "user", nothing is pending
    // before "Method", but level, msg and time all sort before "user", giving Method, level, msg,
    // time, user.
    std::size_t next_fixed = 0;
    bool first = true;
    auto key = [&](std::string_view k) {
      out += first ? '{' : ',';
      first = false;
      AppendJsonString(out, k);
      out += ':';
    };
    auto flush_fixed = [&](std::string_view before) {
      while (next_fixed < 3 && fixed[next_fixed].first < before) {
        key(fixed[next_fixed].first);
        AppendJsonString(out, fixed[next_fixed].second);
        ++next_fixed;
      }
    };
    for (const auto& [k, v] : fields) {
      if (k == "level" || k == "msg" || k == "time") continue;  // the line's own keys win
      flush_fixed(k);
      key(k);
      if (v)
        AppendJsonString(out, *v);
      else
        out += "null";
    }
    // This bound sorts after all three fixed keys, so those still pending are printed now. With no
    // fields at all, it is this call that writes the opening brace.
    flush_fixed("\x7f\x7f");
    out += "}\n";
    return;
  }
  out += "time=\"";
  out += time;
  out += "\" level=";
  out += name;
  out += " msg=";
  AppendTextValue(out, msg);
  for (const auto& [key, value] : fields) {
    out += ' ';
    out += key;
    out += '=';
    // A null value prints as Error="<nil>", quoted because of the angle brackets, and so stays
    // distinct from an empty one, which prints as Error= with nothing after it.
    AppendTextValue(out, value ? std::string_view(*value) : std::string_view("<nil>"));
  }
  out += '\n';
}

// Lines kept by a thread that gathers them (GatherLines), written together.
struct Gathered {
  std::string lines;
  void (*schedule)(void*) = nullptr;
  void* arg = nullptr;
};
// Null means this thread does not gather. It points to an object of the same thread, so the buffer
// needs no lock.
thread_local Gathered* gathered = nullptr;
// Past this, gathered lines are written at once rather than when the flush comes.
constexpr std::size_t kGatherLimit = 64 * 1024;

// Leaves `lines` empty on both paths. The gathering code depends on that: an empty buffer is how
// Entry::Log knows that a flush has to be scheduled again.
void WriteLines(std::string& lines) {
  State& state = GlobalState();
  int fd = state.fd.load(std::memory_order_relaxed);
  if (state.whole_writes.load(std::memory_order_relaxed)) {
    WriteAll(fd, lines);
    lines.clear();  // its room stays for the next lines
  } else {
    // The exchange puts a fresh string in place, since a string that was merely moved from has no
    // guaranteed content.
    QueueLine(fd, std::exchange(lines, std::string()));
  }
}

}  // namespace

std::string FormatLine(Level level, std::string_view msg, const Fields& unsorted, bool json, const Time& at) {
  std::string out;
  AppendLine(out, level, msg, unsorted, json, at);
  return out;
}

// Must be called on the thread whose lines are to be gathered. A second call replaces the callback
// and its argument but keeps lines already waiting.
void GatherLines(void (*schedule)(void*), void* arg) {
  thread_local Gathered own;
  own.schedule = schedule;
  own.arg = arg;
  gathered = &own;
}

void FlushGathered() {
  if (gathered && !gathered->lines.empty()) WriteLines(gathered->lines);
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

Entry::Entry(Fields fields) : fields_(std::move(fields)) {
  if (!std::is_sorted(fields_.begin(), fields_.end(), ByName)) std::stable_sort(fields_.begin(), fields_.end(), ByName);
}

// Works on a copy, so a shared entry can be extended without changing it for others. The binary
// search needs the sorted order the constructor set up, and inserting at its result preserves it:
// adding "c" to b, d lands before d. An existing name has its value replaced rather than repeated.
Entry Entry::WithField(std::string key, std::optional<std::string> value) const {
  Entry out = *this;
  auto it = std::lower_bound(out.fields_.begin(), out.fields_.end(), key,
                             [](const Fields::value_type& f, const std::string& k) { return f.first < k; });
  if (it != out.fields_.end() && it->first == key)
    it->second = std::move(value);
  else
    out.fields_.emplace(it, std::move(key), std::move(value));
  return out;
}

void Entry::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  State& state = GlobalState();
  bool json = state.json.load(std::memory_order_relaxed);
  if (gathered) {
    // Must be read before the append, after which the buffer is no longer empty.
    bool first = gathered->lines.empty();
    AppendLine(gathered->lines, level, msg, fields_, json, Time::Now());
    // A buffer that reaches the limit is written here, even when its first line alone does so, and
    // then nothing is scheduled for that line. A flush scheduled earlier may still arrive and
    // finds nothing to write, or writes newer lines; `schedule` can therefore be called again
    // before an earlier flush has run.
    if (gathered->lines.size() >= kGatherLimit)
      FlushGathered();
    else if (first)
      gathered->schedule(gathered->arg);
    return;
  }
  std::string line = FormatLine(level, msg, fields_, json, Time::Now());
  WriteLines(line);
}

ContextLogger NewContextLogger(const appcontext::Context& ctx, std::string_view method) {
  using namespace appcontext;
  // Built in name order, so the entry needs no sorting.
  Fields fields;
  fields.reserve(12);
  // Copies each value, so the logger does not depend on the context's text. Keep new fields in
  // name order; one out of place is still sorted by Entry's constructor, at the cost of that sort.
  auto put = [&](std::string_view key, std::string_view value) { fields.emplace_back(key, std::string(value)); };
  put(kAppID.name, ctx.Text(kAppID));
  put(kAppType.name, ctx.Text(kAppType));
  put(kAppVersion.name, ctx.Text(kAppVersion));
  put(kCorrelationID.name, ctx.Text(kCorrelationID));
  put(kDepartmentID.name, ctx.Text(kDepartmentID));
  put("Method", method);
  put(kOrganizationID.name, ctx.Text(kOrganizationID));
  put(kUserID.name, ctx.Text(kUserID));
  put(kDeviceOS.name, ctx.Text(kDeviceOS));
  put(kPlatform.name, ctx.Text(kPlatform));
  put(kUserLocale.name, ctx.Text(kUserLocale));
  return ContextLogger(Entry(std::move(fields)));
}

const ContextLogger& NonContext() {
  static const ContextLogger logger{Entry{}};
  return logger;
}

Entry FromContext(const appcontext::Context&) { return Entry{}; }

// Bypasses the configured level, form and descriptor, so it works even when Configure has failed.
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
