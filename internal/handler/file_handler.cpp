#include "internal/handler/file_handler.hpp"

#include "internal/handler/endpoint.hpp"

namespace korvane::handler {

// The route's body limit lets the framing through; the file part is held to its own limit exactly.
// Nothing is stored when the file is over the limit: such a body is refused whole before the store is
// asked anything.
void FileHandler::Register(const router::ApiGroups& groups) const {
  auto s = files_;
  using endpoint::UploadedFile;
  Routes(groups.users, groups.access)
      .POST("/profile/avatar", "FileHandler::UploadProfileAvatar")
      .BodyLimit(kAvatarFileLimit + kMultipartOverhead)
      .TooLargeError("file too large")
      .Caller()
      .Upload(kAvatarFileLimit)
      .Data([s](const Context& ctx, const Uuid& user, const UploadedFile& file) -> Result<Json> {
        auto url = s->UploadProfileAvatar(ctx, user, file.filename, file.content, file.content_type);
        if (!url) return Fail(url.error());
        return Json{{"url", *url}};
      });
  Routes(groups.files, groups.access)
      .POST("/documents", "FileHandler::UploadDocument")
      .BodyLimit(kDocumentFileLimit + kMultipartOverhead)
      .TooLargeError("file too large")
      .Caller()
      .Upload(kDocumentFileLimit)
      .Data([s](const Context& ctx, const Uuid& user, const UploadedFile& file) -> Result<Json> {
        auto stored = s->UploadDocument(ctx, user, file.filename, file.content, file.content_type);
        if (!stored) return Fail(stored.error());
        return Json{{"url", stored->url}, {"key", stored->key}};
      });
}

}  // namespace korvane::handler
