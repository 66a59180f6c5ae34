#pragma once

#include <fmt/format.h>

#include <map>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"

namespace korvane::logger {

enum class Level { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

std::string_view LevelName(Level level);
// Letter case is ignored; "warning" is "warn".
std::optional<Level> ParseLevel(std::string_view name);

// Named fields of a line; a value is text, or null (an absent error). Lines print them sorted by name.
using Fields = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Configures the process-wide logger: minimum level and line form ("json" exactly for JSON lines, text
// otherwise). An unknown level name prints the parser's message and exits with status 1.
void Setup(std::string_view level_name, std::string_view format);
// The same without exiting, for tests: lines go to the given descriptor.
Status Configure(std::string_view level_name, std::string_view format, int fd = 1);

bool Enabled(Level level);

// One line, whole, in the configured form.
std::string FormatLine(Level level, std::string_view msg, const Fields& fields, bool json, const Time& at);

// Go-style text of a string map: "map[a:1 b:2]" with the entries sorted by key.
std::string FormatMap(const std::map<std::string, std::string>& values);

// A set of fields bound to the process-wide logger.
class Entry {
 public:
  Entry() = default;
  // The fields, kept sorted by name.
  explicit Entry(Fields fields);

  Entry WithField(std::string key, std::optional<std::string> value) const;
  void Log(Level level, std::string_view msg) const;
  const Fields& fields() const noexcept { return fields_; }

 private:
  Fields fields_;
};

class ContextLogger {
 public:
  explicit ContextLogger(Entry entry) : entry_(std::move(entry)) {}

  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(Level::kInfo)) entry_.Log(Level::kInfo, fmt::format(format, std::forward<Args>(args)...));
  }

  // An error line with the field `Error` holding the error's text (null when none is given).
  template <class... Args>
  void Errorf(const Error* error, fmt::format_string<Args...> format, Args&&... args) const {
    if (!Enabled(Level::kError)) return;
    entry_.WithField("Error", error ? std::optional<std::string>(error->message()) : std::nullopt)
        .Log(Level::kError, fmt::format(format, std::forward<Args>(args)...));
  }

  const Entry& entry() const noexcept { return entry_; }

 private:
  Entry entry_;
};

// The ten request fields of the context plus `Method`.
ContextLogger NewContextLogger(const appcontext::Context& ctx, std::string_view method);
// The logger without request fields.
const ContextLogger& NonContext();
// No component stores an entry in the context, so this is an entry without fields.
Entry FromContext(const appcontext::Context& ctx);

// The platform's standard logger: "YYYY/MM/DD HH:MM:SS " and the text, one line on standard error.
void StdLog(std::string_view line);
template <class... Args>
void StdLogf(fmt::format_string<Args...> format, Args&&... args) {
  StdLog(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace korvane::logger
