#include "internal/handler/file_handler.hpp"

#include <algorithm>

#include "internal/handler/endpoint.hpp"
#include "internal/util/multipart.hpp"
#include "internal/util/response.hpp"

namespace korvane::handler {

using router::HttpContext;

namespace {

struct Upload {
  Uuid user;
  std::string filename;
  std::string content_type;
  std::string_view content;
};

// The caller and the part "file"; nullopt after the error answer. Nothing is stored when the file is over
// the limit: such a body is refused whole before the store is asked anything.
std::optional<Upload> ReadUpload(HttpContext& c, std::size_t limit) {
  Uuid user = appcontext::FromRequestContext(c.Context()).UserID;
  if (user.IsNil()) {
    util::RespondError(c, 401, "Unauthorized");
    return std::nullopt;
  }
  if (c.BodyTooLarge()) {
    util::RespondError(c, 413, "file too large");
    return std::nullopt;
  }
  // Only the first file part is kept while the whole body is checked: the other parts, however many,
  // are dropped as they are read.
  std::optional<util::FormPart> file;
  bool whole = util::ForEachPart(c.Header("Content-Type"), c.request().body, [&](util::FormPart&& part) {
    if (!file && part.name == "file" && part.filename) file = std::move(part);
  });
  if (!whole) file.reset();
  if (!file) {
    util::RespondError(c, 400, "file is required");
    return std::nullopt;
  }
  if (file->content.size() > limit) {
    util::RespondError(c, 413, "file too large");
    return std::nullopt;
  }
  // The part's content type goes to the store as a request header: one holding control bytes (a lone line
  // break would start a header of the sender's choosing) is no content type, and the file is stored as
  // plain bytes.
  std::string content_type = std::move(file->content_type);
  if (std::any_of(content_type.begin(), content_type.end(),
                  [](unsigned char ch) { return (ch < 0x20 && ch != '\t') || ch == 0x7f; }))
    content_type = "application/octet-stream";
  return Upload{user, *file->filename, std::move(content_type), file->content};
}

}  // namespace

void FileHandler::Register(const router::ApiGroups& groups) const {
  auto self = this;
  // The route's body limit lets the framing through; the file part is held to its own limit exactly.
  Routes(groups.users, groups.access)
      .POST("/profile/avatar", "FileHandler::UploadProfileAvatar")
      .BodyLimit(kAvatarFileLimit + kMultipartOverhead)
      .TooLargeError("file too large")
      .Handle([self](HttpContext& c) { self->UploadProfileAvatar(c); });
  Routes(groups.files, groups.access)
      .POST("/documents", "FileHandler::UploadDocument")
      .BodyLimit(kDocumentFileLimit + kMultipartOverhead)
      .TooLargeError("file too large")
      .Handle([self](HttpContext& c) { self->UploadDocument(c); });
}

void FileHandler::UploadProfileAvatar(HttpContext& c) const {
  constexpr std::string_view kMethod = "FileHandler::UploadProfileAvatar";
  auto upload = ReadUpload(c, kAvatarFileLimit);
  if (!upload) return;
  auto url = files_->UploadProfileAvatar(c.Context(), upload->user, upload->filename, upload->content,
                                         upload->content_type);
  if (!url) return util::RespondFailure(c, kMethod, url.error());
  util::LogSuccess(c, kMethod);
  util::RespondData(c, Json{{"url", *url}});
}

void FileHandler::UploadDocument(HttpContext& c) const {
  constexpr std::string_view kMethod = "FileHandler::UploadDocument";
  auto upload = ReadUpload(c, kDocumentFileLimit);
  if (!upload) return;
  auto stored =
      files_->UploadDocument(c.Context(), upload->user, upload->filename, upload->content, upload->content_type);
  if (!stored) return util::RespondFailure(c, kMethod, stored.error());
  util::LogSuccess(c, kMethod);
  util::RespondData(c, Json{{"url", stored->url}, {"key", stored->key}});
}

}  // namespace korvane::handler
