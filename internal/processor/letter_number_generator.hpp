#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/repository/letter_number_repository.hpp"
#include "internal/util/error.hpp"

namespace korvane::processor {

using appcontext::Context;

// Where the numbering of one kind of letter is kept.
struct NumberKeys {
  std::string_view kind = {};            // "incoming" | "outgoing", as the register names it
  std::string_view prefix_key = {};      // {"value": text}: what {prefix} stands for
  std::string_view sequence_key = {};    // {"value": number}: the never-resetting counter
  std::string_view scheme_key = {};      // the scheme's setting (default scheme while absent); empty: none read
  std::string_view default_prefix = {};  // the prefix while the setting holds no text
};
inline constexpr NumberKeys kIncomingNumbers{"incoming", "INCOMING_LETTER_PREFIX", "INCOMING_LETTER_SEQUENCE",
                                             "INCOMING_LETTER_NUMBERING", "KRVI"};
inline constexpr NumberKeys kOutgoingNumbers{"outgoing", "OUTGOING_LETTER_PREFIX", "OUTGOING_LETTER_SEQUENCE",
                                             "OUTGOING_LETTER_NUMBERING", "KRVO"};

struct IssuedNumber {
  std::string letter_number;
  Time issued_at;  // the letter's registration time: its period was taken from it
};

// Registration numbers of incoming and outgoing letters.
class LetterNumberGenerator {
 public:
  virtual ~LetterNumberGenerator() = default;
  // Runs on the context's connection. Inside a transaction the counter row stays locked until that
  // transaction ends, so concurrent callers get consecutive numbers, and a rollback gives the number back.
  // Call it as late in the transaction as possible: everything after it holds the counter's lock.
  //
  // The number the kind's scheme gives to the letter (whose id the caller has chosen and then stores the
  // letter under), recorded in the register by the same statement; given `letter`, the letter's own row
  // too (its number and registration time taken from the draw), so that the lock is taken and the letter
  // stored in one round trip.
  virtual Result<IssuedNumber> IssueNumber(const Context& ctx, const NumberKeys& keys, const Uuid& letter_id,
                                           const repository::DrawnWrite* letter = nullptr) const = 0;
  // The deleted letter's number kept for ever, as void: by whom, at the letter's deletion time.
  virtual Status VoidNumber(const Context& ctx, const NumberKeys& keys, const Uuid& letter_id,
                            const std::optional<Uuid>& by) const = 0;
  // A number of the default scheme (prefix and never-resetting counter) that goes into no register: for
  // callers that record it themselves.
  virtual Result<std::string> GenerateNumber(const Context& ctx, std::string_view prefix_key,
                                             std::string_view sequence_key, std::string_view default_prefix) const = 0;
  // The registration time of a letter registered now, for a letter stored before its number is drawn
  // (the draw then takes the period from the time it was stored with).
  virtual Time RegistrationTime() const = 0;
};

class LetterNumberGeneratorImpl final : public LetterNumberGenerator {
 public:
  LetterNumberGeneratorImpl(std::shared_ptr<const repository::AppSettingRepositoryInterface> settings,
                            std::shared_ptr<const repository::LetterNumberRepositoryInterface> numbers)
      : settings_(std::move(settings)), numbers_(std::move(numbers)) {}

  // The prefix is the stored {"value": text} when that text is not empty, else the default prefix (a
  // missing row or a failed read included). The never-resetting counter is {"value": number}: its value
  // truncated toward zero plus one (1 when missing or not a number) is written back and used. A stored
  // scheme that cannot be read fails the draw rather than number by a guess. Fails when the counter cannot
  // be advanced: handing out a number that was not recorded would let the next caller repeat it.
  Result<IssuedNumber> IssueNumber(const Context& ctx, const NumberKeys& keys, const Uuid& letter_id,
                                   const repository::DrawnWrite* letter = nullptr) const override;
  Status VoidNumber(const Context& ctx, const NumberKeys& keys, const Uuid& letter_id,
                    const std::optional<Uuid>& by) const override;
  Result<std::string> GenerateNumber(const Context& ctx, std::string_view prefix_key, std::string_view sequence_key,
                                     std::string_view default_prefix) const override;
  Time RegistrationTime() const override { return numbers_->RegistrationTime(); }

 private:
  Result<repository::DrawnNumber> Draw(const Context& ctx, const NumberKeys& keys, const std::optional<Uuid>& letter_id,
                                       const repository::DrawnWrite* letter = nullptr) const;

  std::shared_ptr<const repository::AppSettingRepositoryInterface> settings_;
  std::shared_ptr<const repository::LetterNumberRepositoryInterface> numbers_;
};

// The prefix a stored prefix setting gives: its "value" when that is non-empty text, else the default.
std::string PrefixOf(const db::JSONB& stored, std::string_view default_prefix);

// prefix + the decimal number padded with zeros to at least four digits (KRVI0042, KRVI10000).
std::string FormatLetterNumber(std::string_view prefix, std::string_view number);

}  // namespace korvane::processor
