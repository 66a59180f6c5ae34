#pragma once

#include <optional>
#include <string>

#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::entities {

enum class LetterSearchSort { kRelevance, kNewest, kOldest };

// What one search looks for, among which letters. Every member but the queries is optional.
struct LetterSearchFilter {
  std::string match;      // text-search query text built by util::ParseSearchQuery
  std::string highlight;  // the words to mark in the fragments
  bool by_prefix = false;  // `match` holds a word matched by its leading characters
  bool incoming = true;
  bool outgoing = true;
  // Whose outgoing letters are shown: the letters this user receives; nullopt: all of them.
  std::optional<Uuid> outgoing_reader;
  std::optional<std::string> status;
  std::optional<Time> from;  // on the letter's creation time, inclusive
  std::optional<Time> to;
  std::optional<Uuid> priority_id;
  std::optional<Uuid> sender_institution_id;  // incoming only: outgoing letters have no sender
  std::optional<Uuid> department_id;
  LetterSearchSort sort = LetterSearchSort::kRelevance;
};

// One letter found, with its fragments (NULL where the field holds none of the words).
struct LetterSearchHit {
  std::string kind;  // "incoming" | "outgoing"
  Uuid id;
  std::string letter_number;
  std::string subject;
  std::string status;
  Time created_at;
  double rank = 0;
  std::optional<std::string> subject_mark;
  std::optional<std::string> description_mark;
  std::optional<std::string> discussion_mark;
};

}  // namespace korvane::entities
