#pragma once

#include <cstddef>
#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/file_service.hpp"

namespace korvane::handler {

// Upload limits: the file part itself, and the body around it (the multipart framing needs a little room).
inline constexpr std::size_t kAvatarFileLimit = 10 * 1024 * 1024;
inline constexpr std::size_t kDocumentFileLimit = 20 * 1024 * 1024;
inline constexpr std::size_t kMultipartOverhead = 64 * 1024;

// POST /api/v1/users/profile/avatar and POST /api/v1/files/documents: a multipart/form-data body whose
// part "file" is stored in the object store. Success answers the envelope; failures the plain error record.
class FileHandler final {
 public:
  explicit FileHandler(std::shared_ptr<service::FileService> files) : files_(std::move(files)) {}

  void Register(const router::ApiGroups& groups) const;
 private:
  std::shared_ptr<service::FileService> files_;
};

}  // namespace korvane::handler
