#pragma once

#include <string>
#include <string_view>

namespace korvane::util {

// A string's JSON text (with its quotes), as answers and log lines write every string: UTF-8 passes
// through, '"', '\\', \b \f \n \r \t are escaped, other control characters become \u00XX, and each
// invalid UTF-8 sequence becomes U+FFFD, so an odd byte in stored text can never break a line or an
// answer. The same bytes as the JSON tree's dump with its replacing error handler.
void AppendJsonString(std::string& out, std::string_view value);

}  // namespace korvane::util
