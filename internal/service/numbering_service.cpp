#include "internal/service/numbering_service.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace korvane::service {

namespace {

constexpr std::string_view kInvalidScheme = "invalid numbering scheme: ";

std::unexpected<Error> Refuse(std::string_view reason) {
  return Fail(ErrorKind::kInvalid, fmt::format("{}{}", kInvalidScheme, reason));
}

}  // namespace

const processor::NumberKeys* NumberKeysOf(std::string_view kind) {
  if (kind == processor::kIncomingNumbers.kind) return &processor::kIncomingNumbers;
  if (kind == processor::kOutgoingNumbers.kind) return &processor::kOutgoingNumbers;
  return nullptr;
}

Result<contract::NumberingSchemesResponse> NumberingServiceImpl::GetNumberingSchemes(const Context& ctx) const {
  auto stored = settings_->GetMany(
      ctx, {std::string(processor::kIncomingNumbers.scheme_key), std::string(processor::kOutgoingNumbers.scheme_key)});
  if (!stored) return Fail(stored.error());
  contract::NumberingSchemesResponse out;
  for (const auto& row : *stored) {
    const Json* object = row.value.object();
    auto scheme = entities::SchemeFromJson(object ? *object : Json());
    if (!scheme) return Fail(Wrap(kInvalidScheme, scheme.error()));
    (row.key == processor::kIncomingNumbers.scheme_key ? out.incoming : out.outgoing) = std::move(*scheme);
  }
  return out;
}

Result<entities::NumberingScheme> NumberingServiceImpl::PutNumberingScheme(
    const Context& ctx, const processor::NumberKeys& keys, const entities::NumberingScheme& scheme) const {
  auto known = numbers_->IsTimeZone(ctx, scheme.time_zone);
  if (!known) return Fail(known.error());
  if (!*known) return Refuse(fmt::format("unknown time zone {}", scheme.time_zone));

  // The longest number the scheme gives with the current prefix. {seq} is never cut, so its padding
  // alone does not bound it: each {seq} is counted at the widest padding a scheme may ask for, which a
  // counter outgrows only after a trillion letters in one period. (The prefix is a setting no route
  // writes; whoever edits it in the database answers for the length.)
  auto pieces = entities::ParseFormat(scheme.format);
  if (!pieces) return Refuse(pieces.error().message());
  std::string prefix(keys.default_prefix);
  if (auto stored = settings_->Get(ctx, keys.prefix_key)) prefix = processor::PrefixOf(stored->value, keys.default_prefix);
  std::size_t longest = entities::LongestNumber(
      *pieces, prefix, std::max<std::size_t>(entities::kMaxCounterDigits, static_cast<std::size_t>(scheme.width)));
  if (longest > entities::kMaxLetterNumberLength)
    return Refuse(fmt::format("a number could have {} characters, more than {}", longest,
                              entities::kMaxLetterNumberLength));

  if (auto s = schemes_->StoreScheme(ctx, keys, scheme, prefix); !s) {
    if (s.error().kind() == ErrorKind::kInvalid) return Refuse(s.error().message());
    return Fail(s.error());
  }
  return scheme;
}

Result<contract::ListLetterNumbersResponse> NumberingServiceImpl::ListLetterNumbers(
    const Context& ctx, const contract::ListLetterNumbersRequest& req) const {
  // A page far past the end reads nothing rather than overflowing the offset.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t offset = req.page - 1 > kMax / req.limit ? kMax : (req.page - 1) * req.limit;
  auto page = numbers_->List(ctx, req.kind, req.period, req.limit, offset);
  if (!page) return Fail(page.error());
  contract::ListLetterNumbersResponse out;
  out.one_period = req.period.has_value();
  out.pagination.TotalCount = page->total;
  out.pagination.Page = req.page;
  out.pagination.Limit = req.limit;
  out.pagination.TotalPages = std::max<std::int64_t>(1, (page->total + req.limit - 1) / req.limit);
  out.page = std::move(*page);
  return out;
}

}  // namespace korvane::service
