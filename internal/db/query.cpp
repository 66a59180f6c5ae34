#include "internal/db/query.hpp"

#include <cctype>

namespace korvane::db {

namespace {

// The end (one past) of a dollar-quote tag starting at i ("$$" or "$name$"), or npos when the "$" at i
// opens no tag ("$1" is a parameter, "a$b" part of a name).
std::size_t DollarTagEnd(std::string_view sql, std::size_t i) {
  if (i > 0) {
    unsigned char before = static_cast<unsigned char>(sql[i - 1]);
    if (std::isalnum(before) || before == '_' || before == '$') return std::string_view::npos;
  }
  std::size_t j = i + 1;
  if (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) return std::string_view::npos;
  while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
  if (j < sql.size() && sql[j] == '$') return j + 1;
  return std::string_view::npos;
}

// Whether the quote at i opens an escape string (E'…' or e'…'), where a backslash escapes the next byte.
bool EscapeString(std::string_view sql, std::size_t i) {
  if (i == 0 || (sql[i - 1] != 'E' && sql[i - 1] != 'e')) return false;
  if (i == 1) return true;
  unsigned char before = static_cast<unsigned char>(sql[i - 2]);
  return !(std::isalnum(before) || before == '_' || before == '$');
}

}  // namespace

std::string Rebind(std::string_view sql, int first) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = first;
  std::size_t i = 0;
  // Copies sql[i, end) unchanged and moves on.
  auto copy_to = [&](std::size_t end) {
    end = std::min(end, sql.size());
    out.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'') {
      // A string constant; '' inside it is a quote, and in an escape string so is \'.
      bool escapes = EscapeString(sql, i);
      std::size_t j = i + 1;
      for (; j < sql.size(); ++j) {
        if (escapes && sql[j] == '\\') {
          ++j;
        } else if (sql[j] == '\'') {
          if (j + 1 < sql.size() && sql[j + 1] == '\'') {
            ++j;
          } else {
            break;
          }
        }
      }
      copy_to(j + 1);
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < sql.size(); ++j) {
        if (sql[j] != '"') continue;
        if (j + 1 < sql.size() && sql[j + 1] == '"') {
          ++j;
        } else {
          break;
        }
      }
      copy_to(j + 1);
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      copy_to(sql.find('\n', i));  // to the end of the line (the newline is copied next)
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      // Block comments nest.
      int depth = 0;
      std::size_t j = i;
      while (j < sql.size()) {
        if (sql.compare(j, 2, "/*") == 0) {
          ++depth;
          j += 2;
        } else if (sql.compare(j, 2, "*/") == 0) {
          j += 2;
          if (--depth == 0) break;
        } else {
          ++j;
        }
      }
      copy_to(j);
    } else if (c == '$') {
      std::size_t tag_end = DollarTagEnd(sql, i);
      if (tag_end == std::string_view::npos) {
        copy_to(i + 1);
        continue;
      }
      std::string_view tag = sql.substr(i, tag_end - i);
      std::size_t close = sql.find(tag, tag_end);
      copy_to(close == std::string_view::npos ? sql.size() : close + tag.size());
    } else if (c == '?') {
      out += '$';
      out += std::to_string(n++);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace korvane::db
