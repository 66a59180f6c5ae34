#include "internal/util/search_query.hpp"

#include <vector>

namespace korvane::util {

namespace {

// White space and control characters separate terms.
bool IsSpace(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c <= 0x20 || c == 0x7F;
}

// The ASCII punctuation the stored documents treat as a word break (the database's letter_search_fold).
bool IsPunct(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

struct Lexeme {
  std::string text;
  bool prefix = false;
};

struct Term {
  std::vector<Lexeme> phrase;     // next to each other, in order
  std::optional<Lexeme> joined;   // or: the word's pieces as one (a number written with punctuation)
  bool negated = false;
};

// One word (no white space inside) as lexemes. A word matches by its leading characters from 3
// characters on, or from 2 when it ends in '*'; pieces before punctuation inside it were typed whole.
void AddWord(std::string_view word, std::vector<Lexeme>& phrase, std::optional<Lexeme>* joined) {
  bool star = false;
  while (!word.empty() && word.back() == '*') {
    word.remove_suffix(1);
    star = true;
  }
  std::vector<std::string> pieces;
  std::string piece;
  for (char ch : word) {
    if (!IsPunct(ch)) {
      piece += ch;
    } else if (!piece.empty()) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  if (pieces.empty()) return;
  auto by_prefix = [star](const std::string& p) {
    std::size_t n = CodePoints(p);
    return n >= 3 || (star && n >= 2);
  };
  for (std::size_t i = 0; i < pieces.size(); ++i)
    phrase.push_back({pieces[i], i + 1 == pieces.size() && by_prefix(pieces[i])});
  if (joined != nullptr && pieces.size() > 1) {
    std::string all;
    for (const auto& p : pieces) all += p;
    bool prefix = by_prefix(all);
    *joined = Lexeme{std::move(all), prefix};
  }
}

// A quoted lexeme. Punctuation never reaches a lexeme, so there is nothing to escape; the two
// characters the query syntax would read inside quotes are escaped all the same.
void Quote(std::string& out, const Lexeme& lexeme) {
  out += '\'';
  for (char ch : lexeme.text) {
    if (ch == '\'' || ch == '\\') out += ch;
    out += ch;
  }
  out += '\'';
  if (lexeme.prefix) out += ":*";
}

std::string Render(const Term& term) {
  std::string out = "(";
  for (std::size_t i = 0; i < term.phrase.size(); ++i) {
    if (i > 0) out += " <-> ";
    Quote(out, term.phrase[i]);
  }
  if (term.joined) {
    out += " | ";
    Quote(out, *term.joined);
  }
  out += ')';
  return out;
}

}  // namespace

std::optional<SearchQuery> ParseSearchQuery(std::string_view text) {
  std::vector<Term> terms;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (IsSpace(text[i])) {
      ++i;
      continue;
    }
    Term term;
    if (text[i] == '-') {
      term.negated = true;
      ++i;
      if (i == n || IsSpace(text[i])) continue;
    }
    if (text[i] == '"') {
      std::size_t close = text.find('"', i + 1);
      std::string_view body = text.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
      i = close == std::string_view::npos ? n : close + 1;
      std::size_t w = 0;
      while (w < body.size()) {
        if (IsSpace(body[w])) {
          ++w;
          continue;
        }
        std::size_t start = w;
        while (w < body.size() && !IsSpace(body[w])) ++w;
        AddWord(body.substr(start, w - start), term.phrase, nullptr);
      }
    } else {
      std::size_t start = i;
      while (i < n && !IsSpace(text[i]) && text[i] != '"') ++i;
      AddWord(text.substr(start, i - start), term.phrase, &term.joined);
    }
    if (!term.phrase.empty()) terms.push_back(std::move(term));
  }

  SearchQuery out;
  for (const auto& term : terms) {
    if (!out.match.empty()) out.match += " & ";
    if (term.negated) out.match += '!';
    out.match += Render(term);
    for (const auto& lexeme : term.phrase) out.by_prefix = out.by_prefix || lexeme.prefix;
    if (term.joined) out.by_prefix = out.by_prefix || term.joined->prefix;
    if (term.negated) continue;
    if (!out.highlight.empty()) out.highlight += " | ";
    out.highlight += Render(term);
  }
  if (out.highlight.empty()) return std::nullopt;
  return out;
}

}  // namespace korvane::util
