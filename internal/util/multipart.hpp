#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::util {

// One part of a multipart/form-data body; the views point into the body.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // present when the part is a file
  std::string content_type;             // the part's own Content-Type, as sent (may be empty)
  std::string_view content;
};

// Walks the parts of a multipart/form-data body with the boundary of the Content-Type header, handing
// each to `visit` in order; nothing is kept, so a body of millions of tiny parts costs no more memory than
// one of a single part. False when the header names no boundary or the body is not a complete multipart
// body (a part cut short, a missing closing delimiter, a part without headers end); the parts before the
// fault have been visited then.
bool ForEachPart(std::string_view content_type, std::string_view body, const std::function<void(FormPart&&)>& visit);

// All parts (ForEachPart into a list); nullopt where ForEachPart answers false.
std::optional<std::vector<FormPart>> ParseMultipart(std::string_view content_type, std::string_view body);

// The extension of an uploaded file name: after the last "." of the final path segment ("/" or "\"
// separate segments), lower case, without the dot. Empty when there is no dot there, and also when the
// text after it is longer than 16 characters or holds anything but ASCII letters and digits (such a
// name would carry odd bytes into object keys).
std::string FileExtension(std::string_view filename);

}  // namespace korvane::util
