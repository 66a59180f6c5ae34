#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/util/error.hpp"

namespace korvane::processor {

using appcontext::Context;

// Registration numbers of incoming and outgoing letters: the prefix stored under prefix_key followed by
// the next value of the counter stored under sequence_key, zero-padded to at least four digits.
class LetterNumberGenerator {
 public:
  virtual ~LetterNumberGenerator() = default;
  // Runs on the context's connection. Inside a transaction the counter row stays locked until that
  // transaction ends, so concurrent callers get consecutive numbers, and a rollback gives the number back.
  // Call it as late in the transaction as possible: everything after it holds the counter's lock.
  virtual Result<std::string> GenerateNumber(const Context& ctx, std::string_view prefix_key,
                                             std::string_view sequence_key, std::string_view default_prefix) const = 0;
};

class LetterNumberGeneratorImpl final : public LetterNumberGenerator {
 public:
  explicit LetterNumberGeneratorImpl(std::shared_ptr<const repository::AppSettingRepositoryInterface> settings)
      : settings_(std::move(settings)) {}

  // The prefix is the stored {"value": text} when that text is not empty, else default_prefix (a missing
  // row or a failed read included). The counter is {"value": number}: its value truncated toward zero
  // plus one (1 when missing or not a number) is written back and used. Fails only when the counter
  // cannot be advanced: handing out a number that was not recorded would let the next caller repeat it.
  Result<std::string> GenerateNumber(const Context& ctx, std::string_view prefix_key, std::string_view sequence_key,
                                     std::string_view default_prefix) const override;

 private:
  std::shared_ptr<const repository::AppSettingRepositoryInterface> settings_;
};

// prefix + the decimal number padded with zeros to at least four digits (KRVI0042, KRVI10000).
std::string FormatLetterNumber(std::string_view prefix, std::string_view number);

}  // namespace korvane::processor
