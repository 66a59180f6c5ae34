/*
 * Reads and checks the letter search query, then hands the typed request to the search service.
 * The search text is handled first, then the optional filters, then the page. The first bad value
 * ends the reading with a 400 that names its field, so the service sees only requests that passed
 * every check.
 */
#include "internal/handler/letter_search_handler.hpp"

#include "internal/handler/endpoint.hpp"

namespace korvane::handler {

namespace {

constexpr std::size_t kMaxQueryCharacters = 200;

// Counts the bytes that do not continue a UTF-8 character, that is, those not of the form
// 10xxxxxx. For "é", stored as C3 A9, only C3 counts, giving 1. The input must be valid UTF-8 for
// this to be right.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

// A query value that is given and not empty.
std::optional<std::string> Given(HttpContext& c, std::string_view name) {
  auto value = c.Query(std::string(name));
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Returns false so that Read can answer and report failure in one expression.
bool Refuse(HttpContext& c, std::string_view field) {
  router::RespondError(c, 400, fmt::format("invalid {}", field));
  return false;
}

// True means absent or parsed, and an absent value leaves out untouched. False means the 400 has
// already been written, so the caller must only stop.
template <class T, class Parse>
bool Read(HttpContext& c, std::string_view name, std::optional<T>& out, Parse parse) {
  auto text = Given(c, name);
  if (!text) return true;
  out = parse(*text);
  return out ? true : Refuse(c, name);
}

}  // namespace

std::optional<contract::SearchLettersRequest> SearchLettersQuery(HttpContext& c) {
  contract::SearchLettersRequest req;
  {
    auto q = c.Query("q");
    std::optional<util::SearchQuery> parsed;
    if (q && util::StorableText(*q)) {
      std::string_view text = util::TrimSpace(*q);
      if (!text.empty() && CodePoints(text) <= kMaxQueryCharacters) parsed = util::ParseSearchQuery(text);
    }
    // Missing, unstorable, blank, overlong and wordless texts all end up here.
    if (!parsed) {
      Refuse(c, "query");
      return std::nullopt;
    }
    req.query = std::move(*parsed);
  }

  // The list refers to a temporary array that lives until the end of the full expression. The
  // returned lambda must therefore be used within the same expression, as below, and not stored.
  auto one_of = [](std::initializer_list<std::string_view> names) {
    return [names](const std::string& text) -> std::optional<std::string> {
      for (auto name : names)
        if (text == name) return text;
      return std::nullopt;
    };
  };
  auto storable = [](const std::string& text) -> std::optional<std::string> {
    if (!util::StorableText(text)) return std::nullopt;
    return text;
  };
  auto time = [](const std::string& text) { return Time::Parse(text); };
  auto uuid = [](const std::string& text) { return Uuid::Parse(text); };
  std::optional<std::string> sort;
  // The || chain stops at the first failure, which keeps it to one answer per request.
  if (!Read(c, "kind", req.kind, one_of({"incoming", "outgoing"})) || !Read(c, "sort", sort, one_of({"relevance", "newest", "oldest"})) ||
      !Read(c, "status", req.status, storable) || !Read(c, "from", req.from, time) || !Read(c, "to", req.to, time) ||
      !Read(c, "priority_id", req.priority_id, uuid) ||
      !Read(c, "sender_institution_id", req.sender_institution_id, uuid) ||
      !Read(c, "department_id", req.department_id, uuid))
    return std::nullopt;
  // An absent sort equals neither name, so it leaves req.sort at its default, just as "relevance"
  // does.
  if (sort == "newest") req.sort = entities::LetterSearchSort::kNewest;
  if (sort == "oldest") req.sort = entities::LetterSearchSort::kOldest;

  auto page = endpoint::ReadPage(c, endpoint::kPagesClamped);
  req.page = page->page;
  req.limit = page->limit;
  return req;
}

void LetterSearchHandler::Register(const router::ApiGroups& groups) const {
  Routes r(groups.letters, groups.access);
  auto s = service_;
  r.GET("/search", "LetterSearchHandler::SearchLetters")
      .From(SearchLettersQuery, endpoint::ReadsQuery<contract::SearchLettersRequest>() +
                                    endpoint::Refuses(400, "invalid query, kind, sort, status, from, to or id"))
      .Data([s](const Context& ctx, const contract::SearchLettersRequest& req) { return s->SearchLetters(ctx, req); });
}

}  // namespace korvane::handler
