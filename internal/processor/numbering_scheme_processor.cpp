#include "internal/processor/numbering_scheme_processor.hpp"

#include <fmt/format.h>

namespace korvane::processor {

Status NumberingSchemeProcessorImpl::StoreScheme(const Context& ctx, const NumberKeys& keys,
                                                 const entities::NumberingScheme& scheme,
                                                 std::string_view prefix) const {
  auto pieces = entities::ParseFormat(scheme.format);
  if (!pieces) return Fail(pieces.error());
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    // The scheme's lock, exclusively: registrations take it shared before they read the scheme and hold
    // it until their number is committed, so this waits for every registration that read the old scheme,
    // and the ones after it wait for this change and read the new one. The register and the counters read
    // below are therefore final: no number of this kind is being drawn meanwhile. The draws' lock order is
    // this lock, the counter row, the register's row; this takes only the first, so the two cannot
    // deadlock.
    if (auto s = settings_->Lock(tx, keys.scheme_key, repository::SettingLock::kExclusive); !s) return s;
    auto repeat = schemes_->FindRepeat(tx, {.kind = keys.kind,
                                            .sequence_key = keys.sequence_key,
                                            .scheme = &scheme,
                                            .pieces = &*pieces,
                                            .prefix = prefix,
                                            .letter_id = std::nullopt});
    if (!repeat) return Fail(repeat.error());
    if (*repeat)
      return Fail(ErrorKind::kInvalid, fmt::format("it could give {} again, a number already issued", **repeat));
    auto value = db::JSONB::FromJson(entities::SchemeToJson(scheme));
    if (!value) return Fail(value.error());
    return settings_->Upsert(tx, keys.scheme_key, *value);
  });
}

}  // namespace korvane::processor
