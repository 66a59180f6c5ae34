/*
 * Downloads a document over HTTP into a temporary file, counting and hashing the bytes as they
 * arrive. The constructor splits the allowed origin once; Download splits its URL the same way and
 * compares the parts before it takes a slot or opens anything. libcurl then hands the body to
 * Write, which shares a Sink with Download, and the outcome is judged only after the hash is
 * finished and the file closed.
 */
#include "internal/client/document_downloader.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace korvane::client {

TempFile::~TempFile() { ::unlink(path_.c_str()); }

bool SplitOrigin(const std::string& url, std::string& scheme, std::string& host, std::string& port) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* part = nullptr;
  // After the first failure the remaining parts are skipped, and ok carries that failure to the
  // return.
  auto take = [&](CURLUPart which, std::string& out, unsigned flags) {
    if (!ok) return;
    ok = curl_url_get(u, which, &part, flags) == CURLUE_OK;
    if (ok) out = part;
    curl_free(part);
    part = nullptr;
  };
  take(CURLUPART_SCHEME, scheme, 0);
  take(CURLUPART_HOST, host, 0);
  // The flag fills in 80 or 443, so an http URL without a port compares equal to the same one with
  // port 80.
  take(CURLUPART_PORT, port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return ok && (scheme == "http" || scheme == "https") && !host.empty();
}

HttpDocumentDownloader::HttpDocumentDownloader(std::string allowed_origin, DownloadLimits limits,
                                               std::shared_ptr<util::OutsideCalls> outside)
    : limits_(limits), outside_(std::move(outside)) {
  // An empty host makes Download refuse whatever URL it is given.
  if (!SplitOrigin(allowed_origin, scheme_, host_, port_)) scheme_.clear(), host_.clear(), port_.clear();
}

namespace {

struct Sink {
  std::FILE* file = nullptr;
  EVP_MD_CTX* sha = nullptr;
  std::uint64_t size = 0;
  std::uint64_t cap = 0;
  bool over = false;
};

std::size_t Write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t bytes = size * n;
  // Checked before the piece is written: with a cap of 100 and 90 bytes stored, 10 more are taken,
  // but 20 set the flag. The flag tells an oversized body from a failed disk write, since both
  // stop the transfer by returning 0.
  if (sink->size + bytes > sink->cap) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  if (std::fwrite(data, 1, bytes, sink->file) != bytes) return 0;
  EVP_DigestUpdate(sink->sha, data, bytes);
  sink->size += bytes;
  return bytes;
}

}  // namespace

Result<std::shared_ptr<TempFile>> HttpDocumentDownloader::Download(const Context& ctx, const std::string& url) const {
  std::string scheme, host, port;
  if (!SplitOrigin(url, scheme, host, port)) return Fail(ErrorKind::kInvalid, "document URL must be an http(s) URL");
  if (host_.empty() || scheme != scheme_ || host != host_ || port != port_)
    return Fail(ErrorKind::kInvalid, "document URL is not on the document server");
  util::OutsideCalls::Slot slot = outside_ ? outside_->Enter(ctx.Deadline()) : util::OutsideCalls::Slot();
  if (outside_ && !slot) return Fail(util::OutsideCalls::Busy());

  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/korvane-download-XXXXXX", tmpdir && *tmpdir ? tmpdir : "/tmp");
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return Fail("could not create a temporary file");
  // mkstemp has put the real name into the pattern. From here on the TempFile removes the file on
  // each failure return.
  auto temp = std::make_shared<TempFile>(pattern);
  Sink sink;
  sink.file = ::fdopen(fd, "wb");
  sink.cap = limits_.max_bytes;
  sink.sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sink.sha, EVP_sha256(), nullptr);

  auto total = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.total);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - appcontext::Clock::now());
    // With the default total, a deadline 20 s away gives 20000 ms and one already past gives 1000
    // ms. The floor also keeps out 0, which libcurl takes as no time limit.
    total = std::clamp(left, std::chrono::milliseconds(1000), total);
  }
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stalled.count()));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(sink.sha, digest, &length);
  EVP_MD_CTX_free(sink.sha);
  // Closing writes out what stdio still buffers, so a full disk may show only here.
  bool flushed = std::fclose(sink.file) == 0;

  // A status other than 200 is reported as such even when its body was refused on the way.
  if (status != 0 && status != 200) return Fail(fmt::format("status {}", status));
  // Tested before the general curl error, because a stop by Write comes back as a write error and
  // would otherwise be reported as an outside failure.
  if (sink.over || code == CURLE_FILESIZE_EXCEEDED)
    return Fail(ErrorKind::kInvalid, fmt::format("document larger than {} bytes", limits_.max_bytes));
  if (code != CURLE_OK) return Fail(ErrorKind::kOutside, curl_easy_strerror(code));
  if (!flushed) return Fail("could not write the temporary file");
  temp->file.path = pattern;
  temp->file.size = sink.size;
  for (unsigned i = 0; i < length; ++i) temp->file.sha256_hex += fmt::format("{:02x}", digest[i]);
  return temp;
}

}  // namespace korvane::client
