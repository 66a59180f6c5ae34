#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::util {

// A search text turned into the text-search query the database evaluates. Nothing the user typed is
// ever query syntax: every word becomes a quoted lexeme built here, and the operators between them are
// ours.
//
//   words         all must match (AND), each by its leading characters once it has 3 or more
//   "a phrase"    its words next to each other, in order
//   word*         by its leading characters from 2 characters on
//   -word, -"a b" must not match
//
// ASCII punctuation separates words, as it does in the stored documents: "KRVI/0042" is the phrase
// "KRVI 0042", or the one word "KRVI0042" (numbers are stored both ways). Case and diacritics are
// folded by the database on both sides.
struct SearchQuery {
  std::string match;      // every term, exclusions included
  std::string highlight;  // the terms to mark in fragments: any of the wanted ones
  bool by_prefix = false;  // some word of `match` matches by its leading characters
};

// nullopt when the text holds no word to look for (empty, only operators, or only exclusions). The
// text must already be valid UTF-8 without NUL.
std::optional<SearchQuery> ParseSearchQuery(std::string_view text);

}  // namespace korvane::util
