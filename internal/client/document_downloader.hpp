#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/appcontext/context.hpp"
#include "internal/client/s3_file_client.hpp"
#include "internal/util/error.hpp"
#include "internal/util/outside_calls.hpp"

namespace korvane::client {

using appcontext::Context;

// A downloaded file in a private temporary file, removed when the last holder lets go.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  LocalFile file;  // path, size and SHA-256 of the content
 private:
  std::string path_;
};

struct DownloadLimits {
  std::uint64_t max_bytes = 100ull * 1024 * 1024;
  std::chrono::seconds total{60};      // a download never takes longer (nor past the request's deadline)
  std::chrono::seconds stalled{10};    // nor goes on this long without a byte
};

// Fetches the files the document editor offers. Only http(s) URLs on the editor's own host and port are
// fetched, redirects are not followed, only 200 is accepted, and the body goes to a temporary file
// (never held in memory), refused past the size limit.
class DocumentDownloader {
 public:
  virtual ~DocumentDownloader() = default;
  virtual Result<std::shared_ptr<TempFile>> Download(const Context& ctx, const std::string& url) const = 0;
};

class HttpDocumentDownloader final : public DocumentDownloader {
 public:
  // `allowed_origin` is the editor's address (onlyoffice.url); an empty or unreadable one allows nothing.
  // With `outside`, a download holds one of its slots, so a stalled editor ties up only its share of workers.
  HttpDocumentDownloader(std::string allowed_origin, DownloadLimits limits = {},
                         std::shared_ptr<util::OutsideCalls> outside = nullptr);
  Result<std::shared_ptr<TempFile>> Download(const Context& ctx, const std::string& url) const override;

 private:
  std::string scheme_, host_, port_;
  DownloadLimits limits_;
  std::shared_ptr<util::OutsideCalls> outside_;
};

// Scheme, lower-case host and port (the scheme's default when absent) of an http(s) URL; false otherwise.
bool SplitOrigin(const std::string& url, std::string& scheme, std::string& host, std::string& port);

}  // namespace korvane::client
