#include <gtest/gtest.h>

#include "internal/util/audit_canonical.hpp"

namespace korvane::util {
namespace {

// The time is part of every hashed entry: a digit out of place breaks every chain written before.
TEST(AuditTime, IsUtcWithSixFractionDigits) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1709287200250000, "2024-03-01T10:00:00.250000Z"},
      {951782400000001, "2000-02-29T00:00:00.000001Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {253402300799999999, "9999-12-31T23:59:59.999999Z"},
      {-62135596800000000, "0001-01-01T00:00:00.000000Z"},
  };
  for (const auto& [micros, text] : cases) EXPECT_EQ(AuditTime(micros), text) << micros;
}

}  // namespace
}  // namespace korvane::util
