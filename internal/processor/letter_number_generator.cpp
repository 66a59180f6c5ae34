#include "internal/processor/letter_number_generator.hpp"

#include <fmt/format.h>

namespace korvane::processor {

namespace {

constexpr std::size_t kMinDigits = 4;
// How many taken numbers one draw passes before it gives up (each costs a statement under the counter's
// lock).
constexpr int kMaxTakenInARow = 1000;

}  // namespace

std::string PrefixOf(const db::JSONB& stored, std::string_view default_prefix) {
  if (const auto* object = stored.object()) {
    if (auto it = object->find("value"); it != object->end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  return std::string(default_prefix);
}

std::string FormatLetterNumber(std::string_view prefix, std::string_view number) {
  std::string out(prefix);
  std::string_view digits = number;
  if (!digits.empty() && digits.front() == '-') {
    out += '-';
    digits.remove_prefix(1);
    // The sign takes one of the four places, as printf's zero padding does.
    if (digits.size() + 1 < kMinDigits) out.append(kMinDigits - 1 - digits.size(), '0');
  } else if (digits.size() < kMinDigits) {
    out.append(kMinDigits - digits.size(), '0');
  }
  out += digits;
  return out;
}

Result<repository::DrawnNumber> LetterNumberGeneratorImpl::Draw(const Context& ctx, const NumberKeys& keys,
                                                                const std::optional<Uuid>& letter_id,
                                                                const repository::DrawnWrite* letter) const {
  // The scheme is read under its setting's lock, shared with the other registrations and held to the
  // end of the transaction: a scheme change takes it exclusively, so it waits until every registration
  // that read the old scheme has committed its number, and checks the new scheme against those numbers
  // too; registrations after it read the new scheme. Lock order: the scheme's lock, then the counter
  // row, then the register's row (the change takes only the first).
  if (!keys.scheme_key.empty())
    if (auto s = settings_->Lock(ctx, keys.scheme_key, repository::SettingLock::kShared); !s) return Fail(s.error());
  // The prefix and the scheme are read in one statement before the counter is locked, so the lock is
  // held no longer than needed.
  std::string prefix(keys.default_prefix);
  entities::NumberingScheme scheme;
  std::vector<std::string> wanted{std::string(keys.prefix_key)};
  if (!keys.scheme_key.empty()) wanted.emplace_back(keys.scheme_key);
  auto stored = settings_->GetMany(ctx, wanted);
  if (!stored) {
    // The prefix has always fallen back to the default when it could not be read; the scheme cannot.
    if (!keys.scheme_key.empty()) return Fail(stored.error());
  } else {
    for (const auto& row : *stored) {
      if (row.key == keys.prefix_key) prefix = PrefixOf(row.value, keys.default_prefix);
      if (row.key == keys.scheme_key) {
        const Json* object = row.value.object();
        auto parsed = entities::SchemeFromJson(object ? *object : Json());
        if (!parsed) return Fail(Wrap("invalid numbering scheme: ", parsed.error()));
        scheme = std::move(*parsed);
      }
    }
  }
  auto pieces = entities::ParseFormat(scheme.format);
  if (!pieces) return Fail(pieces.error());
  // A scheme change is refused when the scheme could repeat an issued number, but the register can still
  // hold the number a draw forms (a counter or prefix edited in the database, a two-digit year a century
  // on). Refusing the registration would refuse every later one too, as each would form the same number
  // again: the draw moves on past taken numbers instead, within this transaction, and each one passed
  // shows as a gap in its period's list of numbers.
  for (int taken = 0;; ++taken) {
    auto drawn = numbers_->Draw(ctx, {.kind = keys.kind,
                                      .sequence_key = keys.sequence_key,
                                      .scheme = &scheme,
                                      .pieces = &*pieces,
                                      .prefix = prefix,
                                      .letter_id = letter_id,
                                      .then = letter});
    // Only the register's "already issued" is drawn past; any other failure (a duplicate the database
    // reports, for one) has ended the transaction's work and is the answer.
    if (drawn || drawn.error().message() != repository::kNumberTaken) return drawn;
    if (taken + 1 >= kMaxTakenInARow)
      return Fail(fmt::format("letter numbers: the next {} {} numbers are all issued already; change the "
                              "numbering scheme",
                              kMaxTakenInARow, keys.kind));
  }
}

Result<IssuedNumber> LetterNumberGeneratorImpl::IssueNumber(const Context& ctx, const NumberKeys& keys,
                                                            const Uuid& letter_id,
                                                            const repository::DrawnWrite* letter) const {
  auto drawn = Draw(ctx, keys, letter_id, letter);
  if (!drawn) return Fail(drawn.error());
  return IssuedNumber{std::move(drawn->letter_number), drawn->issued_at};
}

Status LetterNumberGeneratorImpl::VoidNumber(const Context& ctx, const NumberKeys& keys, const Uuid& letter_id,
                                             const std::optional<Uuid>& by) const {
  return numbers_->Void(ctx, keys.kind, letter_id, by);
}

Result<std::string> LetterNumberGeneratorImpl::GenerateNumber(const Context& ctx, std::string_view prefix_key,
                                                              std::string_view sequence_key,
                                                              std::string_view default_prefix) const {
  auto drawn = Draw(ctx, {.prefix_key = prefix_key, .sequence_key = sequence_key, .default_prefix = default_prefix},
                    std::nullopt);
  if (!drawn) return Fail(drawn.error());
  return std::move(drawn->letter_number);
}

}  // namespace korvane::processor
