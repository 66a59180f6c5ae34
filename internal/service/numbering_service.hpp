#pragma once

#include <memory>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/contract/numbering.hpp"
#include "internal/processor/letter_number_generator.hpp"
#include "internal/processor/numbering_scheme_processor.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/repository/letter_number_repository.hpp"
#include "internal/util/error.hpp"

namespace korvane::service {

using appcontext::Context;

// The numbering schemes of letters (settings, read and written directly) and the register of the numbers
// given.
class NumberingService {
 public:
  virtual ~NumberingService() = default;
  virtual Result<contract::NumberingSchemesResponse> GetNumberingSchemes(const Context& ctx) const = 0;
  // Stores the kind's scheme, checked whole first (a scheme that could give a number already issued is
  // refused too); kInvalid "invalid numbering scheme: <reason>" when refused (nothing is stored then).
  virtual Result<entities::NumberingScheme> PutNumberingScheme(const Context& ctx, const processor::NumberKeys& keys,
                                                               const entities::NumberingScheme& scheme) const = 0;
  virtual Result<contract::ListLetterNumbersResponse> ListLetterNumbers(
      const Context& ctx, const contract::ListLetterNumbersRequest& req) const = 0;
};

class NumberingServiceImpl final : public NumberingService {
 public:
  NumberingServiceImpl(std::shared_ptr<const repository::AppSettingRepositoryInterface> settings,
                       std::shared_ptr<const repository::LetterNumberRepositoryInterface> numbers,
                       std::shared_ptr<const processor::NumberingSchemeProcessor> schemes)
      : settings_(std::move(settings)), numbers_(std::move(numbers)), schemes_(std::move(schemes)) {}

  Result<contract::NumberingSchemesResponse> GetNumberingSchemes(const Context& ctx) const override;
  Result<entities::NumberingScheme> PutNumberingScheme(const Context& ctx, const processor::NumberKeys& keys,
                                                       const entities::NumberingScheme& scheme) const override;
  Result<contract::ListLetterNumbersResponse> ListLetterNumbers(
      const Context& ctx, const contract::ListLetterNumbersRequest& req) const override;

 private:
  std::shared_ptr<const repository::AppSettingRepositoryInterface> settings_;
  std::shared_ptr<const repository::LetterNumberRepositoryInterface> numbers_;
  std::shared_ptr<const processor::NumberingSchemeProcessor> schemes_;
};

// The keys of a kind named in a request ("incoming" | "outgoing"), nullptr for anything else.
const processor::NumberKeys* NumberKeysOf(std::string_view kind);

}  // namespace korvane::service
