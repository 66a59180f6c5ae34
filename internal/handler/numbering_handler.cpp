/*
 * Connects the numbering service to HTTP: the schemes per letter kind, and the list of letter
 * numbers. Two readers run ahead of the service calls and turn the path, query or body into a
 * request record. When a reader gives nullopt the refusal has been answered already, so a reader
 * must not return it silently. Register ties readers and service calls together, and its lambdas
 * rely on the checks the readers made.
 */
#include "internal/handler/numbering_handler.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/handler/endpoint.hpp"

namespace korvane::handler {

namespace {

constexpr std::string_view kInvalidKind = "invalid kind: must be incoming or outgoing";
constexpr std::string_view kInvalidPeriod = "invalid period: must be a year (2026), a month (2026-03) or all";

struct SchemeRequest {
  // Not owned. SchemeBody fills it only after a null test, which is why the PUT route can
  // dereference it without another.
  const processor::NumberKeys* keys;
  entities::NumberingScheme scheme;
};

// The path's kind and the body's scheme, checked as far as they can be without the database.
std::optional<SchemeRequest> SchemeBody(HttpContext& c) {
  // The kind is settled before the body is read, so an unknown kind gets its own message even when
  // the body is broken too.
  const auto* keys = service::NumberKeysOf(c.Param("kind"));
  if (!keys) {
    router::RespondError(c, 400, std::string(kInvalidKind));
    return std::nullopt;
  }
  auto body = router::BodyJson(c, "invalid numbering scheme: the body is not JSON");
  if (!body) return std::nullopt;
  auto scheme = entities::SchemeFromJson(*body);
  if (!scheme) {
    router::RespondError(c, 400, fmt::format("invalid numbering scheme: {}", scheme.error().message()));
    return std::nullopt;
  }
  return SchemeRequest{keys, std::move(*scheme)};
}

bool Digits(std::string_view text) {
  // The empty test is needed because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// "2026" or "2026-03" (month 01 to 12); "all" and absent are every period.
bool ValidPeriod(std::string_view period) {
  if (period.size() == 4) return Digits(period);
  // For "2026-13" the shape passes, but "13" is above "12", so it is refused; "2026-00" fails
  // against "01". Comparing as text is right here because both sides are exactly two digits.
  if (period.size() != 7 || period[4] != '-' || !Digits(period.substr(0, 4)) || !Digits(period.substr(5))) return false;
  return period.substr(5) >= "01" && period.substr(5) <= "12";
}

// The kind (required), the period and the page as the incoming letters' list reads them.
std::optional<contract::ListLetterNumbersRequest> NumbersQuery(HttpContext& c) {
  contract::ListLetterNumbersRequest req;
  auto kind = c.Query("kind");
  if (!kind || !service::NumberKeysOf(*kind)) {
    router::RespondError(c, 400, std::string(kInvalidKind));
    return std::nullopt;
  }
  req.kind = *kind;
  // Absent and "all" leave req.period unset. An empty value is not absent: it goes to ValidPeriod,
  // fits neither length and is refused.
  if (auto period = c.Query("period"); period && *period != "all") {
    if (!ValidPeriod(*period)) {
      router::RespondError(c, 400, std::string(kInvalidPeriod));
      return std::nullopt;
    }
    req.period = std::move(*period);
  }
  auto page = endpoint::ReadPage(c, endpoint::kPagesClamped);
  req.page = page->page;
  req.limit = page->limit;
  return req;
}

}  // namespace

void NumberingHandler::Register(const router::ApiGroups& groups) const {
  // Each lambda copies this shared pointer, so the service stays alive as long as the routes do.
  auto s = service_;
  if (!groups.setting) return;
  Routes setting(*groups.setting, groups.access);
  setting.GET("/numbering", "NumberingHandler::GetNumberingSchemes").Data([s](const Context& ctx) {
    return s->GetNumberingSchemes(ctx);
  });
  setting.PUT("/numbering/:kind", "NumberingHandler::PutNumberingScheme")
      .Admin()
      .From(SchemeBody, endpoint::ReadsPathText("kind", "incoming or outgoing") +
                            endpoint::ReadsBody<entities::NumberingScheme>() +
                            endpoint::Refuses(400, "invalid kind, or an invalid numbering scheme") +
                            endpoint::Refuses(413, "request body too large"))
      .Fails(ErrorKind::kInvalid, 400)
      .Data([s](const Context& ctx, const SchemeRequest& req) {
        return s->PutNumberingScheme(ctx, *req.keys, req.scheme);
      });

  Routes letters(groups.letters, groups.access);
  letters.GET("/numbers", "NumberingHandler::ListLetterNumbers")
      .Admin()
      .From(NumbersQuery, endpoint::ReadsQuery<contract::ListLetterNumbersRequest>() +
                              endpoint::Refuses(400, "invalid kind or period"))
      .Data([s](const Context& ctx, const contract::ListLetterNumbersRequest& req) {
        return s->ListLetterNumbers(ctx, req);
      });
}

}  // namespace korvane::handler
