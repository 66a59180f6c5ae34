#pragma once

#include <memory>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/entities/numbering_scheme.hpp"
#include "internal/processor/letter_number_generator.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/repository/numbering_scheme_repository.hpp"
#include "internal/repository/tx_manager.hpp"
#include "internal/util/error.hpp"

namespace korvane::processor {

using appcontext::Context;

// Changes of a kind's numbering scheme.
class NumberingSchemeProcessor {
 public:
  virtual ~NumberingSchemeProcessor() = default;
  // Stores the scheme (whose format parses) as the kind's, in one transaction, unless it could give again
  // a number already issued: then kInvalid with the reason alone, and nothing is stored. `prefix` is
  // what {prefix} stands for.
  virtual Status StoreScheme(const Context& ctx, const NumberKeys& keys, const entities::NumberingScheme& scheme,
                             std::string_view prefix) const = 0;
};

class NumberingSchemeProcessorImpl final : public NumberingSchemeProcessor {
 public:
  NumberingSchemeProcessorImpl(std::shared_ptr<const repository::TxManager> tx,
                               std::shared_ptr<const repository::AppSettingRepositoryInterface> settings,
                               std::shared_ptr<const repository::NumberingSchemeRepositoryInterface> schemes)
      : tx_(std::move(tx)), settings_(std::move(settings)), schemes_(std::move(schemes)) {}

  Status StoreScheme(const Context& ctx, const NumberKeys& keys, const entities::NumberingScheme& scheme,
                     std::string_view prefix) const override;

 private:
  std::shared_ptr<const repository::TxManager> tx_;
  std::shared_ptr<const repository::AppSettingRepositoryInterface> settings_;
  std::shared_ptr<const repository::NumberingSchemeRepositoryInterface> schemes_;
};

}  // namespace korvane::processor
