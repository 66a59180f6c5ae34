/*
 * Writes a search answer as JSON text in a single pass: the hits in the order they are given, then
 * the pagination, with each Begin call closed by its End.
 */
#include "internal/contract/letter_search.hpp"

#include "internal/util/json_text.hpp"

namespace korvane::contract {

void Write(util::JsonText& w, const SearchLettersResponse& r) {
  w.BeginObject().Key("results").BeginArray();
  for (const auto& hit : r.results) {
    w.BeginObject();
    w.Key("kind").String(hit.kind);
    w.Key("id");
    Write(w, hit.id);
    w.Key("letter_number").String(hit.letter_number);
    w.Key("subject").String(hit.subject);
    w.Key("status").String(hit.status);
    w.Key("created_at");
    Write(w, hit.created_at);
    w.Key("rank").Double(hit.rank);
    w.Key("highlights").BeginObject();
    // All three keys are written for each hit, with or without a match, which is why the schema
    // marks them required.
    w.Key("subject");
    Write(w, hit.highlights.subject);
    w.Key("description");
    Write(w, hit.highlights.description);
    w.Key("discussion");
    Write(w, hit.highlights.discussion);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.Key("pagination");
  Write(w, r.pagination);
  w.EndObject();
}

}  // namespace korvane::contract
