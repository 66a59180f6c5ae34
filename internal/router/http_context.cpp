/*
 * Carries a request through its chain of steps and holds the parsing helpers around it. The
 * context refers to the caller's request and response, so both must outlive it. Next drives the
 * chain through one shared index, which lets a step wrap the later ones or stop them with Abort.
 * The write methods fill in the response and set its written flag, which the engine reads to tell
 * whether a step has answered. Header lookup, percent-decoding and query parsing work on plain
 * strings and need no context.
 */
#include "internal/router/http_context.hpp"

#include <cctype>

namespace korvane::router {

namespace {

// Header names are ASCII: letters compare without regard to case, every other byte as it is.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Setting bit 0x20 lowers an ASCII letter: 'A' 0x41 becomes 0x61. The range check is needed
    // because other pairs differ in that bit too, such as '[' 0x5B and '{' 0x7B.
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The first field of the name wins. The view points into the stored value, so a later Set or Add
// may invalidate it.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (SameName(n, name)) return std::string_view(v);
  return std::nullopt;
}

// Overwrites the first match in place, keeping its position, and erases further ones; a new name
// goes to the end.
void Headers::Set(std::string_view name, std::string value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (SameName(it->first, name)) {
      if (!placed) {
        it->second = std::move(value);
        placed = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) {
    if (fields_.empty()) fields_.reserve(8);  // an answer's usual fields, without regrowing
    fields_.emplace_back(std::string(name), std::move(value));
  }
}

HttpContext::HttpContext(HttpRequest& request, HttpResponse& response, const HandlersChain* chain,
                         std::vector<std::pair<std::string, std::string>> params, std::size_t body_limit)
    : request_(request), response_(response), chain_(chain), params_(std::move(params)), body_limit_(body_limit) {
  // The context receives the address of this object's own store, so a copy of it must not use the
  // store once the HttpContext is gone.
  ctx_ = ctx_.WithStore(&store_);
  if (request.deadline) ctx_ = ctx_.WithDeadline(*request.deadline);
}

void HttpContext::Next() {
  // The index starts at the largest size_t, so the first call wraps it to 0. In a chain of three,
  // if step 0 calls Next, steps 1 and 2 run inside it and leave the index at 3; the outer loop
  // then moves to 4 and ends, so no step runs twice.
  ++index_;
  while (chain_ && index_ < chain_->size()) {
    (*chain_)[index_](*this);
    // Leaves the mark in place so that enclosing Next calls stop as well.
    if (index_ == kAborted) return;
    ++index_;
  }
}

std::string_view HttpContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

std::optional<std::string> HttpContext::Query(std::string_view name) const {
  // Parses the whole query on each call; a handler that needs many values can call ParseQuery
  // once.
  for (auto& [k, v] : ParseQuery(request_.raw_query))
    if (k == name) return v;
  return std::nullopt;
}

void HttpContext::Status(int status) {
  response_.status = status;
  response_.written = true;
}

void HttpContext::Write(int status, std::string body, std::optional<std::string> content_type) {
  response_.status = status;
  response_.body = std::move(body);
  // A stream left by an earlier step would be sent in place of this body.
  response_.body_stream.reset();
  response_.written = true;
  if (content_type) SetHeader("Content-Type", std::move(*content_type));
}

void HttpContext::WriteStream(int status, std::shared_ptr<BodyStream> stream, std::string content_type) {
  // Has to come before the stream is stored, because Write clears body_stream.
  Write(status, std::string(), std::move(content_type));
  response_.body_stream = std::move(stream);
}

void HttpContext::WriteJson(int status, const Json& value) {
  Write(status, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%4" fails with 2 >= 2, while "%41" passes and gives 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = Hex(text[i + 1]), lo = Hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // Advanced before the empty check, so skipping a part as in "a=1&&b=2" still makes progress.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first equals sign splits, so "a=b=c" gives the value "b=c".
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    // Key and value fall back separately: "%zz=1+2" keeps the key "%zz" but still decodes the
    // value to "1 2".
    out.emplace_back(PercentDecode(key, true).value_or(std::string(key)),
                     PercentDecode(value, true).value_or(std::string(value)));
  }
  return out;
}

// The phrases are string literals, so the returned view stays valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
  }
  return "";
}

}  // namespace korvane::router
