#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "internal/appcontext/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/outside_calls.hpp"

namespace korvane::client {

using appcontext::Context;

// The object-store settings uploads need; the key id and the secret are credentials and never leave the
// client (no log line, no answer, no error text).
class FileConfig {
 public:
  virtual ~FileConfig() = default;
  virtual const std::string& GetAccessKeyID() const = 0;
  virtual const std::string& GetAccessKeySecret() const = 0;
  virtual const std::string& GetEndpoint() const = 0;
  virtual const std::string& GetHostURL() const = 0;
};

// The s3 section of the configuration file as a FileConfig.
class S3SectionConfig final : public FileConfig {
 public:
  explicit S3SectionConfig(config::S3Config section) : section_(std::move(section)) {}
  const std::string& GetAccessKeyID() const override { return section_.AccessKeyID; }
  const std::string& GetAccessKeySecret() const override { return section_.AccessKeySecret; }
  const std::string& GetEndpoint() const override { return section_.Endpoint; }
  const std::string& GetHostURL() const override { return section_.HostURL; }

 private:
  config::S3Config section_;
};

// A stored file on local disk, to be put without being read into memory.
struct LocalFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256_hex;  // of the whole content; signs the upload
};

// The object store as the upload service and the editor integration use it.
class FileStorage {
 public:
  virtual ~FileStorage() = default;
  // Succeeds when the bucket answers a head request (one that lists no objects); otherwise creates it
  // (an existing bucket counts as created) and returns the creation's error.
  virtual Status EnsureBucket(const Context& ctx, const std::string& bucket) const = 0;
  // Puts the bytes under the key, publicly readable; answers the public URL.
  virtual Result<std::string> Upload(const Context& ctx, const std::string& bucket, const std::string& key,
                                     std::string_view content, const std::string& content_type) const = 0;
  // The same, streaming the content from a file.
  virtual Result<std::string> UploadFile(const Context& ctx, const std::string& bucket, const std::string& key,
                                         const LocalFile& file, const std::string& content_type) const = 0;
  // host_url + bucket + "/" + key; empty for an empty key.
  virtual std::string GetPublicURL(const std::string& bucket, const std::string& key) const = 0;
};

// Speaks S3 over HTTP with path-style addresses (endpoint/bucket/key), region us-east-1 and static keys;
// every request is signed with AWS Signature V4 and carries the SHA-256 of its body.
class S3FileClientImpl final : public FileStorage {
 public:
  Status EnsureBucket(const Context& ctx, const std::string& bucket) const override;
  Result<std::string> Upload(const Context& ctx, const std::string& bucket, const std::string& key,
                             std::string_view content, const std::string& content_type) const override;
  Result<std::string> UploadFile(const Context& ctx, const std::string& bucket, const std::string& key,
                                 const LocalFile& file, const std::string& content_type) const override;
  std::string GetPublicURL(const std::string& bucket, const std::string& key) const override;
  // The store answers a head request for the bucket and takes the credentials; a bucket not made yet
  // counts as reachable (the first upload makes it). Nothing is written.
  Status CheckReachable(const Context& ctx, const std::string& bucket) const;

  // With `outside`, every request to the store takes one of its slots (refused as busy when none
  // is free), so a stalled store holds only its share of the request workers.
  explicit S3FileClientImpl(std::shared_ptr<const FileConfig> cfg, std::shared_ptr<util::OutsideCalls> outside = nullptr)
      : cfg_(std::move(cfg)), outside_(std::move(outside)) {}

 private:
  struct Body;
  // The store's status; an answer of 300 or more is an error unless it is `also_ok`.
  Result<long> Send(const Context& ctx, const std::string& method, const std::string& url, const Body& body,
                    const std::string& content_type, bool public_read, long also_ok = 0) const;
  std::string ObjectURL(const std::string& bucket, const std::string& key) const;

  std::shared_ptr<const FileConfig> cfg_;
  std::shared_ptr<util::OutsideCalls> outside_;
};

// Opens the client; no client (and the error line "Failed to create AWS session: …" in the log) when the
// settings cannot make one.
std::shared_ptr<S3FileClientImpl> NewFileClient(std::shared_ptr<const FileConfig> cfg,
                                                std::shared_ptr<util::OutsideCalls> outside = nullptr);

// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

// Each path segment of an object key percent-encoded as S3 expects (unreserved bytes and "/" kept).
std::string EncodeKey(std::string_view key);

}  // namespace korvane::client
