/*
 * Puts uploaded files into object storage and returns where they ended up. Both public uploads go
 * through Store, which ensures the bucket, builds a dated key and uploads the content. The avatar
 * upload then writes the URL to the user's profile, and since storage comes first, a failed upload
 * leaves the profile untouched.
 */
#include "internal/service/file_service.hpp"

#include <fmt/format.h>

#include <ctime>

#include "internal/logger/logger.hpp"
#include "internal/util/multipart.hpp"

namespace korvane::service {

std::string BuildObjectKey(std::string_view prefix, const Uuid& user_id, std::string_view ext) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the local buffer, where gmtime would use one shared by all threads.
  gmtime_r(&now, &utc);
  // tm_year counts from 1900 and tm_mon from 0: 125, 0 and 7 give 2025/01/07. The random UUID
  // keeps uploads of one user on the same day apart.
  std::string key = fmt::format("{}/{}/{:04}/{:02}/{:02}/{}", prefix, user_id.ToString(), utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, Uuid::NewV4().ToString());
  if (!ext.empty()) key += fmt::format(".{}", ext);
  return key;
}

Result<UploadedDocument> FileServiceImpl::Store(const Context& ctx, std::string_view bucket_name, const Uuid& user_id,
                                                std::string_view filename, std::string_view content,
                                                const std::string& content_type) {
  if (!storage_) return Fail(ErrorKind::kOutside, "file storage is not available");
  std::string bucket(bucket_name);
  if (auto ensured = storage_->EnsureBucket(ctx, bucket); !ensured) return Fail(ensured.error());
  // The bucket name doubles as the key's prefix, so an avatar's key starts with "profile/" inside
  // the bucket "profile".
  std::string key = BuildObjectKey(bucket, user_id, util::FileExtension(filename));
  auto url = storage_->Upload(ctx, bucket, key, content, content_type);
  if (!url) return Fail(url.error());
  return UploadedDocument{std::move(*url), std::move(key)};
}

Result<std::string> FileServiceImpl::UploadProfileAvatar(const Context& ctx, const Uuid& user_id,
                                                         std::string_view filename, std::string_view content,
                                                         const std::string& content_type) {
  auto stored = Store(ctx, kProfileBucket, user_id, filename, content, content_type);
  if (!stored) return Fail(stored.error());
  contract::UpdateUserProfileRequest request;
  request.avatar_url = stored->url;
  // The log entry is the only sign of this failure, as the caller gets the URL either way.
  if (auto updated = users_->UpdateUserProfile(ctx, user_id, request); !updated)
    logger::NewContextLogger(ctx, "FileServiceImpl::UploadProfileAvatar")
        .Errorf(&updated.error(), "FileServiceImpl::UploadProfileAvatar -> profile update failed");
  // A member of a local is not moved on return by itself, hence the explicit move.
  return std::move(stored->url);
}

Result<UploadedDocument> FileServiceImpl::UploadDocument(const Context& ctx, const Uuid& user_id,
                                                         std::string_view filename, std::string_view content,
                                                         const std::string& content_type) {
  return Store(ctx, kDocumentBucket, user_id, filename, content, content_type);
}

}  // namespace korvane::service
