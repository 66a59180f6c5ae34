#include "internal/util/json.hpp"

namespace korvane::util {

bool IsEmptyJson(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return false;
  }
}

namespace {

// The parser keeps its own stack, but the depth is checked first so that hostile nesting costs a scan only.
bool WithinDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (!WithinDepth(text)) return Fail(ErrorKind::kInvalid, "json: exceeded max depth");
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(ErrorKind::kInvalid, e.what());
  }
}

std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace korvane::util
