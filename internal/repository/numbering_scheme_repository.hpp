#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/numbering_scheme.hpp"
#include "internal/repository/letter_number_repository.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"

namespace korvane::repository {

using appcontext::Context;

class NumberingSchemeRepositoryInterface {
 public:
  virtual ~NumberingSchemeRepositoryInterface() = default;
  // The first number in the kind's register (lowest counter value first) that the draws described (the
  // scheme about to be stored, the counter setting and the prefix they would read; no letter) could give
  // again from now on, or nullopt when they can give none. A number is in reach when the format could
  // produce its text at a registration time in the current period or later (in the scheme's time zone)
  // with a counter value that its period's counter has not passed yet.
  virtual Result<std::optional<std::string>> FindRepeat(const Context& ctx, const NumberDraw& draws) const = 0;
};

// Joins the caller's transaction when the context carries one. The clock gives "now", the start of the
// time still to come (the draws' clock, so that tests can put the change anywhere in a period).
class NumberingSchemeRepository final : public NumberingSchemeRepositoryInterface {
 public:
  using Clock = std::function<Time()>;
  explicit NumberingSchemeRepository(std::shared_ptr<db::Executor> db, Clock clock = &Time::Now)
      : db_(std::move(db)), clock_(std::move(clock)) {}

  Result<std::optional<std::string>> FindRepeat(const Context& ctx, const NumberDraw& draws) const override;

 private:
  std::shared_ptr<db::Executor> db_;
  Clock clock_;
};

}  // namespace korvane::repository
