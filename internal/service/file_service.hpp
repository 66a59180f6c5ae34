#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/client/s3_file_client.hpp"
#include "internal/processor/user_processor.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::service {

using appcontext::Context;

inline constexpr std::string_view kProfileBucket = "profile";
inline constexpr std::string_view kDocumentBucket = "documents";

struct UploadedDocument {
  std::string url;
  std::string key;
};

class FileService {
 public:
  virtual ~FileService() = default;
  // Stores the avatar and points the user's profile at it; answers the URL even when the profile update fails.
  virtual Result<std::string> UploadProfileAvatar(const Context& ctx, const Uuid& user_id, std::string_view filename,
                                                  std::string_view content, const std::string& content_type) = 0;
  virtual Result<UploadedDocument> UploadDocument(const Context& ctx, const Uuid& user_id, std::string_view filename,
                                                  std::string_view content, const std::string& content_type) = 0;
};

class FileServiceImpl final : public FileService {
 public:
  // A null storage (no client could be made at start-up) fails every upload.
  FileServiceImpl(std::shared_ptr<const client::FileStorage> storage, std::shared_ptr<processor::UserProcessor> users)
      : storage_(std::move(storage)), users_(std::move(users)) {}

  Result<std::string> UploadProfileAvatar(const Context& ctx, const Uuid& user_id, std::string_view filename,
                                          std::string_view content, const std::string& content_type) override;
  Result<UploadedDocument> UploadDocument(const Context& ctx, const Uuid& user_id, std::string_view filename,
                                          std::string_view content, const std::string& content_type) override;

 private:
  Result<UploadedDocument> Store(const Context& ctx, std::string_view bucket, const Uuid& user_id,
                                 std::string_view filename, std::string_view content, const std::string& content_type);
  std::shared_ptr<const client::FileStorage> storage_;
  std::shared_ptr<processor::UserProcessor> users_;
};

// prefix/user id/yyyy/mm/dd (UTC)/random uuid, then "." and the extension when there is one.
std::string BuildObjectKey(std::string_view prefix, const Uuid& user_id, std::string_view ext);

}  // namespace korvane::service
