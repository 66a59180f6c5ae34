#include "internal/handler/file_handler.hpp"

#include "internal/handler/endpoint.hpp"

namespace korvane::handler {

namespace {

// {"url"}: where the stored avatar is read.
struct AvatarAnswer {
  std::string url;
};
[[maybe_unused]] void to_json(Json& j, const AvatarAnswer& a) { j = Json{{"url", a.url}}; }
[[maybe_unused]] schema::Object Describe(schema::Of<AvatarAnswer>) { return schema::Object().Required<std::string>("url"); }

// {"url", "key"}: where the stored document is read, and its key in the store.
struct DocumentAnswer {
  std::string url;
  std::string key;
};
[[maybe_unused]] void to_json(Json& j, const DocumentAnswer& a) { j = Json{{"url", a.url}, {"key", a.key}}; }
[[maybe_unused]] schema::Object Describe(schema::Of<DocumentAnswer>) {
  return schema::Object().Required<std::string>("url").Required<std::string>("key");
}

}  // namespace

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
      .Data([s](const Context& ctx, const Uuid& user, const UploadedFile& file) -> Result<AvatarAnswer> {
        auto url = s->UploadProfileAvatar(ctx, user, file.filename, file.content, file.content_type);
        if (!url) return Fail(url.error());
        return AvatarAnswer{*url};
      });
  Routes(groups.files, groups.access)
      .POST("/documents", "FileHandler::UploadDocument")
      .BodyLimit(kDocumentFileLimit + kMultipartOverhead)
      .TooLargeError("file too large")
      .Caller()
      .Upload(kDocumentFileLimit)
      .Data([s](const Context& ctx, const Uuid& user, const UploadedFile& file) -> Result<DocumentAnswer> {
        auto stored = s->UploadDocument(ctx, user, file.filename, file.content, file.content_type);
        if (!stored) return Fail(stored.error());
        return DocumentAnswer{stored->url, stored->key};
      });
}

}  // namespace korvane::handler
