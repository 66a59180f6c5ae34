#pragma once

#include <memory>
#include <string>

#include "internal/client/document_downloader.hpp"
#include "internal/client/s3_file_client.hpp"
#include "internal/contract/onlyoffice.hpp"
#include "internal/processor/onlyoffice_processor.hpp"

namespace korvane::service {

using appcontext::Context;

struct OnlyOfficeSettings {
  std::string document_server_url;  // handed to clients
  std::string secret;               // signs configurations, verifies callbacks; never logged or answered
  std::string callback_base_url;    // .../api/v1/onlyoffice/callback as the editor reaches it
};

// The built-in callback base when CALLBACK_BASE_URL is empty.
inline constexpr std::string_view kDefaultCallbackBaseURL = "http://localhost:8080/api/v1/onlyoffice/callback";

class OnlyOfficeService {
 public:
  virtual ~OnlyOfficeService() = default;
  virtual Result<contract::GetEditorConfigResponse> GetEditorConfig(const Context& ctx, const Uuid& user_id,
                                                                    const contract::GetEditorConfigRequest& req) = 0;
  virtual std::string GetOnlyOfficeConfig() const = 0;
  virtual Result<entities::DocumentSession> GetDocumentSession(const Context& ctx, const std::string& key) = 0;
  virtual Status LockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) = 0;
  virtual Status UnlockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) = 0;
  // Verifies and acts on one editor callback; an error means the callback was refused or failed.
  virtual Result<contract::OnlyOfficeCallbackResponse> ProcessCallback(const Context& ctx,
                                                                       const std::string& document_key,
                                                                       const contract::OnlyOfficeCallbackRequest& req) = 0;
};

class OnlyOfficeServiceImpl final : public OnlyOfficeService {
 public:
  OnlyOfficeServiceImpl(std::shared_ptr<processor::OnlyOfficeProcessor> processor,
                        std::shared_ptr<const client::FileStorage> storage,
                        std::shared_ptr<const client::DocumentDownloader> downloader, OnlyOfficeSettings settings);

  Result<contract::GetEditorConfigResponse> GetEditorConfig(const Context& ctx, const Uuid& user_id,
                                                            const contract::GetEditorConfigRequest& req) override;
  std::string GetOnlyOfficeConfig() const override { return settings_.document_server_url; }
  Result<entities::DocumentSession> GetDocumentSession(const Context& ctx, const std::string& key) override;
  Status LockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) override;
  Status UnlockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) override;
  Result<contract::OnlyOfficeCallbackResponse> ProcessCallback(const Context& ctx, const std::string& document_key,
                                                               const contract::OnlyOfficeCallbackRequest& req) override;

 private:
  Result<contract::OnlyOfficeCallbackRequest> Authenticate(const Context& ctx, const std::string& document_key,
                                                           const contract::OnlyOfficeCallbackRequest& req) const;
  Status HandleSave(const Context& ctx, const entities::DocumentSession& session,
                    const contract::OnlyOfficeCallbackRequest& req, bool force);
  Status HandleError(const Context& ctx, const entities::DocumentSession& session,
                     const contract::OnlyOfficeCallbackRequest& req, int status, const std::string& message);
  Result<std::string> StoreFile(const Context& ctx, const Uuid& document_id, const std::string& file_name,
                                const client::LocalFile& file);

  std::shared_ptr<processor::OnlyOfficeProcessor> processor_;
  std::shared_ptr<const client::FileStorage> storage_;
  std::shared_ptr<const client::DocumentDownloader> downloader_;
  OnlyOfficeSettings settings_;
};

// The document's extension from its file name, else from its file type; and the editor family of it.
std::string DocumentExtension(std::string_view file_name, std::string_view file_type);
std::string GetDocumentType(std::string_view extension);
// The name a saved file is stored under: its content's SHA-256, so equal bytes are one object. The
// extension is always .docx, whatever the document's format.
std::string ContentFileName(std::string_view sha256_hex);
// The content type of a saved file by its extension.
std::string ContentTypeOf(std::string_view file_name);

}  // namespace korvane::service
