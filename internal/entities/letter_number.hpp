#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::entities {

// One row of the register as the numbers list gives it.
struct RegisteredNumber {
  std::string letter_number;
  std::string sequence;  // decimal
  std::string period;
  Uuid letter_id;
  Time issued_at;
  std::optional<Time> voided_at;
  std::optional<Uuid> voided_by;
};

struct MissingNumber {
  std::string period;
  std::string sequence;  // decimal
};

struct NumberPage {
  std::vector<RegisteredNumber> numbers;
  std::int64_t total = 0;
  std::vector<MissingNumber> gaps;
};

}  // namespace korvane::entities
