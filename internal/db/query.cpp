#include "internal/db/query.hpp"

namespace korvane::db {

std::string Rebind(std::string_view sql, int first) {
  std::string out;
  out.reserve(sql.size() + 16);
  char quote = 0;
  int n = first;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(n++);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace korvane::db
