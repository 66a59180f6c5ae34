#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/search_query.hpp"

// What a search text becomes: only quoted lexemes built here and our own operators, whatever was typed.
namespace korvane::util {
namespace {

TEST(SearchQuery, TextBecomesQuotedLexemesAndOurOperators) {
  struct Case {
    std::string text, match, highlight;
  };
  const std::vector<Case> cases = {
      {"budget", "('budget':*)", "('budget':*)"},
      {"budget review", "('budget':*) & ('review':*)", "('budget':*) | ('review':*)"},
      // Short words match whole unless they end in '*' (from 2 characters on).
      {"of a", "('of') & ('a')", "('of') | ('a')"},
      {"ab* x*", "('ab':*) & ('x')", "('ab':*) | ('x')"},
      {"\"annual report\"", "('annual':* <-> 'report':*)", "('annual':* <-> 'report':*)"},
      {"\"unclosed phrase", "('unclosed':* <-> 'phrase':*)", "('unclosed':* <-> 'phrase':*)"},
      {"budget -draft -\"old plan\"", "('budget':*) & !('draft':*) & !('old':* <-> 'plan':*)", "('budget':*)"},
      // Punctuation splits a word into a phrase, or joins it into one (numbers are stored both ways).
      {"KRVI/0042", "('KRVI' <-> '0042':* | 'KRVI0042':*)", "('KRVI' <-> '0042':* | 'KRVI0042':*)"},
      {"a.b", "('a' <-> 'b' | 'ab')", "('a' <-> 'b' | 'ab')"},
      // Query syntax is punctuation like any other; quotes and backslashes never reach a lexeme.
      {"it's", "('it' <-> 's' | 'its':*)", "('it' <-> 's' | 'its':*)"},
      {"a\\'b", "('a' <-> 'b' | 'ab')", "('a' <-> 'b' | 'ab')"},
      {"!x:* & (y|z) <-> w", "('x') & ('y' <-> 'z' | 'yz') & ('w')", "('x') | ('y' <-> 'z' | 'yz') | ('w')"},
      {"x'); DROP TABLE t; --", "('x') & ('DROP':*) & ('TABLE':*) & ('t')", "('x') | ('DROP':*) | ('TABLE':*) | ('t')"},
      {"--budget", "!('budget':*)", ""},
      {"naïve Škoda", "('naïve':*) & ('Škoda':*)", "('naïve':*) | ('Škoda':*)"},
      {"a\tb\x01" "c", "('a') & ('b') & ('c')", "('a') | ('b') | ('c')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = ParseSearchQuery(c.text);
    if (c.highlight.empty()) {
      EXPECT_FALSE(q.has_value());
      continue;
    }
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->match, c.match);
    EXPECT_EQ(q->highlight, c.highlight);
  }
}

TEST(SearchQuery, SaysWhetherSomeWordMatchesByItsLeadingCharacters) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"of a", false}, {"x* a.b", false}, {"budget", true}, {"of ab*", true},
      {"of -budget", true},  // an exclusion by leading characters too
      {"a/b/cde", true},     // the last piece of a phrase
      {"a.bc", true},        // only the joined word "abc"
  };
  for (const auto& [text, by_prefix] : cases) {
    SCOPED_TRACE(text);
    auto q = ParseSearchQuery(text);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->by_prefix, by_prefix);
  }
}

TEST(SearchQuery, NothingToLookForIsNoQuery) {
  for (std::string text : {"", "   ", "-", "*", "\"\"", "- * \"\" -", "-budget", "-\"a b\" -c", "&|!():*<->", "'''"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseSearchQuery(text).has_value());
  }
}

}  // namespace
}  // namespace korvane::util
