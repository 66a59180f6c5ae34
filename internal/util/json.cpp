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

// The parser keeps its own stack, but the depth is checked first so that hostile nesting costs a scan
// only. The same scan finds a NUL written as \u0000 in a string or a key: the parser takes it, but no
// text column or jsonb value can hold it, so such a body is refused as undecodable before anything
// reaches the database. (A raw NUL, a control byte or invalid UTF-8 the parser refuses itself.)
std::optional<std::string_view> ScanRefusal(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        if (text.substr(i + 1, 5) == "u0000") return "json: a string holds a NUL character";
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return "json: exceeded max depth";
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (auto refused = ScanRefusal(text)) return Fail(ErrorKind::kInvalid, std::string(*refused));
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(ErrorKind::kInvalid, e.what());
  }
}

std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace korvane::util
