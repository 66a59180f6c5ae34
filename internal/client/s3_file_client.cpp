/*
 * Stores objects in an S3 service through libcurl and turns its answers into results.
 * NewFileClient checks the endpoint and makes the client; the bucket and upload methods then
 * describe their payload in a Body, build the address with ObjectURL and pass both to Send. Send
 * alone talks to the store: it takes a slot, signs, transfers and maps the status to a value or an
 * error. Each call opens its own curl handle, so calls share just the configuration and the slots.
 */
#include "internal/client/s3_file_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "internal/logger/logger.hpp"

namespace korvane::client {

namespace {

constexpr std::size_t kErrorBodyCap = 16 * 1024;
constexpr auto kStoreTimeout = std::chrono::seconds(60);

void GlobalInit() {
  static std::once_flag once;
  // libcurl's global setup has to precede its other use; call_once keeps it to a single run even
  // when clients are made on several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  // Runs on each return from Send. The header list is freed here and not earlier because libcurl
  // keeps only a pointer to it during the transfer.
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
  void Add(const std::string& header) { headers = curl_slist_append(headers, header.c_str()); }
};

// The text between <tag> and </tag> of an S3 error document, if any.
std::string XmlValue(const std::string& body, std::string_view tag) {
  // A plain text search, not an XML parse: the first match wins and entities stay undecoded. In
  // "<Code>NoSuchKey</Code>" the value starts at 6 and the closing tag at 15, which gives the nine
  // characters between. At most 512 bytes are returned, to keep error texts short.
  std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  auto from = body.find(open);
  if (from == std::string::npos) return "";
  from += open.size();
  auto to = body.find(close, from);
  if (to == std::string::npos) return "";
  return body.substr(from, std::min<std::size_t>(to - from, 512));
}

std::chrono::milliseconds TimeLeft(const Context& ctx) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kStoreTimeout);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - appcontext::Clock::now());
    // A deadline 20 s away gives 20000 ms, one 90 s away the full 60000, and one already past
    // 1000, so the value never reaches 0, which libcurl takes as no limit.
    limit = std::clamp(left, std::chrono::milliseconds(1000), limit);
  }
  return limit;
}

}  // namespace

// What Send transmits. The content comes from the file when one is set, otherwise from bytes, and
// neither is owned: both must last until Send returns. The upload flag selects PUT, and size must
// match the content because it is announced to the store.
struct S3FileClientImpl::Body {
  std::string_view bytes;
  std::FILE* file = nullptr;
  std::uint64_t size = 0;
  std::string sha256;
  bool upload = false;
};

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string EncodeKey(std::string_view key) {
  std::string out;
  // The unsigned type keeps isalnum defined for bytes above 127 and the hex at two digits: a space
  // becomes %20, and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char ch : key) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '/')
      out += static_cast<char>(ch);
    else
      out += fmt::format("%{:02X}", ch);
  }
  return out;
}

std::shared_ptr<S3FileClientImpl> NewFileClient(std::shared_ptr<const FileConfig> cfg,
                                                std::shared_ptr<util::OutsideCalls> outside) {
  GlobalInit();
  // A missing configuration becomes an empty endpoint, so the one prefix test below refuses both
  // cases.
  std::string_view endpoint = cfg ? std::string_view(cfg->GetEndpoint()) : std::string_view();
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    logger::NonContext().entry().Log(
        logger::Level::kError,
        fmt::format("Failed to create AWS session: {}", cfg ? "endpoint must be an http(s) URL" : "no configuration"));
    return nullptr;
  }
  return std::make_shared<S3FileClientImpl>(std::move(cfg), std::move(outside));
}

std::string S3FileClientImpl::ObjectURL(const std::string& bucket, const std::string& key) const {
  std::string base = cfg_->GetEndpoint();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are gone from the base, so "endpoint/", bucket "docs" and key "a b.txt" give
  // endpoint/docs/a%20b.txt. An empty key leaves the address of the bucket itself.
  std::string url = fmt::format("{}/{}", base, EncodeKey(bucket));
  if (!key.empty()) url += "/" + EncodeKey(key);
  return url;
}

std::string S3FileClientImpl::GetPublicURL(const std::string& bucket, const std::string& key) const {
  if (key.empty()) return "";
  // No slash is added between host URL and bucket, so the setting has to bring its own.
  return fmt::format("{}{}/{}", cfg_->GetHostURL(), bucket, key);
}

Result<long> S3FileClientImpl::Send(const Context& ctx, const std::string& method, const std::string& url,
                                    const Body& body, const std::string& content_type, bool public_read,
                                    long also_ok) const {
  // Taken before the handle is opened and held to the end of the call, so the slot covers the
  // whole transfer.
  util::OutsideCalls::Slot slot = outside_ ? outside_->Enter(ctx.Deadline()) : util::OutsideCalls::Slot();
  if (outside_ && !slot) return Fail(util::OutsideCalls::Busy());
  CurlHandle h;
  if (!h.curl) return Fail("s3: could not open an HTTP handle");
  CURL* curl = h.curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(TimeLeft(ctx).count()));
  // Signed by the library: the canonical request covers the host, the date, the body hash and our headers.
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  std::string userpwd = cfg_->GetAccessKeyID() + ":" + cfg_->GetAccessKeySecret();
  // With SigV4 set, libcurl uses this pair as the key id and secret for signing.
  curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());

  // A body without a hash, as in the bucket requests, gets one here.
  h.Add("x-amz-content-sha256: " + (body.sha256.empty() ? Sha256Hex("") : body.sha256));
  if (!content_type.empty()) h.Add("Content-Type: " + content_type);
  if (public_read) h.Add("x-amz-acl: public-read");

  // Remembers between read callbacks how much of the bytes has been sent.
  struct Source {
    const Body* body;
    std::size_t offset = 0;
  } source{&body};
  if (method == "HEAD") {
    // Makes libcurl finish after the headers; naming HEAD as a custom method would leave it
    // waiting for a body.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (body.upload) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);  // PUT
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size));
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    // The plus turns the lambda into a plain function pointer, which a variadic call such as
    // curl_easy_setopt needs.
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, +[](char* buffer, size_t size, size_t n, void* data) -> size_t {
      auto* s = static_cast<Source*>(data);
      if (s->body->file) return std::fread(buffer, 1, size * n, s->body->file);
      std::size_t left = s->body->bytes.size() - s->offset;
      // For 100 bytes and a buffer of 64 the calls return 64, then 36; a further call would return
      // 0, the end of the data.
      std::size_t take = std::min(left, size * n);
      std::copy_n(s->body->bytes.data() + s->offset, take, buffer);
      s->offset += take;
      return take;
    });
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h.headers);

  std::string answer;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
    auto* text = static_cast<std::string*>(out);
    std::size_t bytes = size * n;
    // Only the start of the answer is kept, for the error text. With 16000 bytes held and 1000
    // arriving, 384 are appended, yet all 1000 are reported as taken, since a smaller count would
    // abort the transfer.
    if (text->size() < kErrorBodyCap) text->append(data, std::min(bytes, kErrorBodyCap - text->size()));
    return bytes;
  });

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) return Fail(ErrorKind::kOutside, fmt::format("s3: {} request failed: {}", method, curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The default also_ok of 0 matches no status in this range, so each redirect or error status
  // then fails.
  if (status >= 300 && status != also_ok) {
    std::string what = XmlValue(answer, "Code");
    std::string message = XmlValue(answer, "Message");
    std::string text = fmt::format("s3: {} answered status {}", method, status);
    if (!what.empty()) text += ": " + what;
    if (!message.empty()) text += ": " + message;
    return std::unexpected(Error(text));
  }
  return status;
}

Status S3FileClientImpl::EnsureBucket(const Context& ctx, const std::string& bucket) const {
  // "max-keys=0": a store that answers a bucket's head by listing the bucket (the local one does, up to
  // a thousand objects read from disk) then lists nothing, so the check costs the same at any bucket
  // size; a store with a head operation of its own ignores the parameter.
  if (Send(ctx, "HEAD", ObjectURL(bucket, "") + "?max-keys=0", Body{}, "", false)) return Ok();
  Body empty;
  // An upload of size 0, so that Send issues a PUT with no content.
  empty.upload = true;
  // 409: created meanwhile by another request or process.
  auto created = Send(ctx, "PUT", ObjectURL(bucket, ""), empty, "", false, 409);
  if (!created) return Fail(created.error());
  return Ok();
}

Status S3FileClientImpl::CheckReachable(const Context& ctx, const std::string& bucket) const {
  // 404 passes because the store did answer; other statuses from 300 up, such as 403 for refused
  // credentials, fail.
  auto answered = Send(ctx, "HEAD", ObjectURL(bucket, "") + "?max-keys=0", Body{}, "", false, 404);
  if (!answered) return Fail(answered.error());
  return Ok();
}

Result<std::string> S3FileClientImpl::Upload(const Context& ctx, const std::string& bucket, const std::string& key,
                                             std::string_view content, const std::string& content_type) const {
  Body body;
  body.bytes = content;
  body.size = content.size();
  // Hashed before sending, because the signature travels in the headers, ahead of the content.
  body.sha256 = Sha256Hex(content);
  body.upload = true;
  auto sent = Send(ctx, "PUT", ObjectURL(bucket, key), body, content_type, true);
  if (!sent) return Fail(sent.error());
  return GetPublicURL(bucket, key);
}

Result<std::string> S3FileClientImpl::UploadFile(const Context& ctx, const std::string& bucket,
                                                 const std::string& key, const LocalFile& file,
                                                 const std::string& content_type) const {
  Body body;
  body.file = std::fopen(file.path.c_str(), "rb");
  if (!body.file) return Fail("s3: could not open the file to upload");
  // Size and hash are taken as the caller gives them, not recomputed, so the file must not have
  // changed since they were measured.
  body.size = file.size;
  body.sha256 = file.sha256_hex;
  body.upload = true;
  auto sent = Send(ctx, "PUT", ObjectURL(bucket, key), body, content_type, true);
  // Closed before the result is looked at, so success and failure both release the file.
  std::fclose(body.file);
  if (!sent) return Fail(sent.error());
  return GetPublicURL(bucket, key);
}

}  // namespace korvane::client
