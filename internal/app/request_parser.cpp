#include "internal/app/request_parser.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <strings.h>

#include <array>
#include <charconv>
#include <cstring>

namespace korvane::app {

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

bool IsTokenChar(unsigned char c) {
  // tchar: "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA
  static constexpr auto kTable = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  return kTable[c];
}

// A byte a field value may hold: visible characters, blanks and bytes past ASCII; never a control byte
// (NUL, a CR of its own, ...) or DEL.
bool IsValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }
// A byte of the request target: visible characters and bytes past ASCII.
bool IsTargetByte(unsigned char c) { return c > 0x20 && c != 0x7f; }

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The kept parser behind our own checks: it reads the head we have already checked and the body, and
// hands the pieces to us. A fresh one per request (it cannot be reset), held in place.
struct RequestParser::Beast {
  struct Parser final : http::basic_parser<true> {
    RequestParser& owner;
    explicit Parser(RequestParser& o) : owner(o) {
      body_limit(boost::none);  // the route's limit is ours to apply
      header_limit(static_cast<std::uint32_t>(kMaxHead));
      eager(true);
    }

    void on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) override {
      owner.request_->method.assign(method.data(), method.size());
      owner.request_->raw_path.assign(target.data(), target.size());
      owner.facts_.version = version;
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
      // Trailer fields of a chunked body are read and dropped: nothing downstream looks for them.
      if (is_header_done()) return;
      owner.request_->headers.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code& ec) override { return Take(body, ec); }
    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override {
      // What follows the size on its line: nothing, or extensions that begin with ";" (blanks may come
      // first) and hold no control byte. A size with anything else after it is no size.
      std::string_view ext(extensions.data(), extensions.size());
      std::string_view rest = ext;
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      bool ok = ext.empty() || (!rest.empty() && rest.front() == ';');
      for (unsigned char c : ext) ok = ok && IsValueByte(c);
      if (!ok) {
        ec = http::error::bad_chunk_extension;
        return;
      }
      if (size == 0 || !owner.sink_) return;
      if (auto refused = owner.sink_->OnChunk(size)) {
        owner.sink_refusal_ = std::move(refused);
        ec = http::error::body_limit;
      }
    }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return Take(body, ec); }
    void on_finish_impl(error_code&) override {}

    std::size_t Take(string_view body, error_code& ec) {
      if (!owner.sink_) return body.size();
      if (auto refused = owner.sink_->OnBody(std::string_view(body.data(), body.size()))) {
        owner.sink_refusal_ = std::move(refused);
        ec = http::error::body_limit;
        return 0;
      }
      return body.size();
    }
  };
  std::optional<Parser> parser;
};

RequestParser::RequestParser() : beast_(std::make_unique<Beast>()) {}
RequestParser::~RequestParser() = default;

void RequestParser::Begin(router::HttpRequest* request) {
  request_ = request;
  sink_ = nullptr;
  sink_refusal_.reset();
  phase_ = Phase::kHead;
  facts_ = HeadFacts{};
  refusal_ = Refusal{};
  scanned_ = line_start_ = fields_ = 0;
  line_ = Line::kRequest;
  beast_->parser.reset();
}

RequestParser::Step RequestParser::Refuse(int status, std::string text) {
  refusal_ = Refusal{status, std::move(text)};
  phase_ = Phase::kDone;
  return Step::kRefused;
}

RequestParser::Step RequestParser::Feed(const char* data, std::size_t size, std::size_t& taken) {
  taken = 0;
  switch (phase_) {
    case Phase::kHead:
      if (scanned_ == 0) {
        // Empty lines before a request line are passed over (a client may end a body with one too many).
        while (size >= 2 && data[0] == '\r' && data[1] == '\n') {
          data += 2;
          size -= 2;
          taken += 2;
        }
        if (size == 0 || (size == 1 && data[0] == '\r')) return Step::kNeedMore;
      }
      return ScanHead(data, size, taken);
    case Phase::kBody:
      return FeedBody(data, size, taken);
    case Phase::kDone:
      break;
  }
  return Step::kComplete;
}

RequestParser::Step RequestParser::ScanHead(const char* data, std::size_t size, std::size_t& taken) {
  while (scanned_ < size) {
    const char* lf = static_cast<const char*>(std::memchr(data + scanned_, '\n', size - scanned_));
    if (!lf) {
      // The line is not complete: its parts may already be past their limits.
      std::size_t length = size - line_start_;
      if (line_ == Line::kRequest) {
        if (length > kMaxTarget + 64) {
          // The method is known by now: the refusal is answered as the route's refusals are.
          std::string_view line(data + line_start_, length);
          if (auto blank = line.find(' '); blank != std::string_view::npos) request_->method = line.substr(0, blank);
          return Refuse(414, "request target too long");
        }
      } else {
        const char* colon = static_cast<const char*>(
            std::memchr(data + line_start_, ':', std::min(length, kMaxFieldName + 1)));
        if (!colon && length > kMaxFieldName) return Refuse(431, "header field too large");
        if (length > kMaxFieldName + kMaxFieldValue + 4) return Refuse(431, "header field too large");
      }
      scanned_ = size;
      break;
    }
    std::size_t end = static_cast<std::size_t>(lf - data);
    scanned_ = end + 1;
    // Every line ends with CRLF; a LF of its own is no line end.
    if (end == line_start_ || data[end - 1] != '\r') return Refuse(400, "malformed request");
    std::string_view line(data + line_start_, end - 1 - line_start_);
    line_start_ = scanned_;
    if (line_ == Line::kRequest) {
      if (auto refused = CheckRequestLine(line)) return Refuse(std::move(*refused));
      line_ = Line::kField;
      continue;
    }
    if (line.empty()) return ParseHead(data, scanned_, taken);
    // A line that begins with a blank continues the previous field (obs-fold): refused, not joined.
    if (line.front() == ' ' || line.front() == '\t') return Refuse(400, "malformed request");
    std::size_t colon = 0;
    while (colon < line.size() && IsTokenChar(static_cast<unsigned char>(line[colon]))) ++colon;
    if (colon > kMaxFieldName) return Refuse(431, "header field too large");
    // The name is made of token bytes and the colon follows it at once: "Content-Length : 5" is no field.
    if (colon == 0 || colon == line.size() || line[colon] != ':') return Refuse(400, "malformed request");
    if (++fields_ > kMaxFields) return Refuse(431, "too many header fields");
    std::string_view value = line.substr(colon + 1);
    if (value.size() > kMaxFieldValue) return Refuse(431, "header field too large");
    for (unsigned char c : value)
      if (!IsValueByte(c)) return Refuse(400, "malformed request");
  }
  if (scanned_ >= kMaxHead) return Refuse(431, "header field too large");
  return Step::kNeedMore;
}

std::optional<Refusal> RequestParser::CheckRequestLine(std::string_view line) {
  // method SP request-target SP HTTP-version, nothing more and nothing less.
  std::size_t method_end = 0;
  while (method_end < line.size() && IsTokenChar(static_cast<unsigned char>(line[method_end]))) ++method_end;
  if (method_end == 0 || method_end == line.size() || line[method_end] != ' ') return Refusal{};
  std::size_t target_end = method_end + 1;
  while (target_end < line.size() && IsTargetByte(static_cast<unsigned char>(line[target_end]))) ++target_end;
  if (target_end - method_end - 1 > kMaxTarget) {
    request_->method = line.substr(0, method_end);
    return Refusal{414, "request target too long"};
  }
  if (target_end == method_end + 1 || target_end == line.size() || line[target_end] != ' ') return Refusal{};
  std::string_view version = line.substr(target_end + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7]))
    return Refusal{};
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refusal{505, "http version not supported"};
  // Known from here on, for a refusal of the fields (the kept parser reads them again with the rest).
  request_->method = line.substr(0, method_end);
  request_->raw_path = line.substr(method_end + 1, target_end - method_end - 1);
  return std::nullopt;
}

RequestParser::Step RequestParser::ParseHead(const char* data, std::size_t size, std::size_t& taken) {
  auto& parser = beast_->parser.emplace(*this);
  error_code ec;
  std::size_t used = parser.put(boost::asio::const_buffer(data, size), ec);
  if (ec && ec != http::error::need_more) return Refuse(400, "malformed request");
  if (used != size || !parser.is_header_done()) return Refuse(400, "malformed request");
  if (auto refused = CheckFraming()) return Refuse(std::move(*refused));
  // The parser reads the body as we decided it: neither more nor less.
  if (parser.chunked() != facts_.chunked) return Refuse(400, "malformed request");
  if (!facts_.chunked && parser.content_length().value_or(0) != facts_.content_length)
    return Refuse(400, "malformed request");
  facts_.keep_alive = parser.keep_alive();
  facts_.head_method = request_->method == "HEAD";

  // The target: absolute form loses its scheme and authority; the query is what follows "?".
  std::string& target = request_->raw_path;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  if (auto q = target.find('?'); q != std::string::npos) {
    request_->raw_query = target.substr(q + 1);
    target.resize(q);
  }
  if (auto f = request_->raw_query.find('#'); f != std::string::npos) request_->raw_query.resize(f);

  taken += size;
  phase_ = parser.is_done() ? Phase::kDone : Phase::kBody;
  return Step::kHead;
}

std::optional<Refusal> RequestParser::CheckFraming() {
  const auto& method = request_->method;
  if (method == "CONNECT") return Refusal{400, "method not supported"};
  std::size_t hosts = 0;
  std::optional<std::string_view> length;
  std::string_view coding;
  std::size_t codings = 0;
  for (const auto& [name, value] : request_->headers.fields()) {
    if (SameText(name, "Host")) {
      ++hosts;
    } else if (SameText(name, "Content-Length")) {
      // Digits only (no list, no sign), and every one the same.
      std::string_view v = Trim(value);
      if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos)
        return Refusal{};
      if (length && *length != v) return Refusal{};
      length = v;
    } else if (SameText(name, "Transfer-Encoding")) {
      std::string_view rest = value;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view token = Trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (token.empty()) continue;
        coding = token;
        ++codings;
      }
      if (codings == 0) return Refusal{};
    } else if (SameText(name, "Upgrade")) {
      // Whatever would follow a switch of protocols is not ours to read as HTTP.
      return Refusal{400, "upgrade not supported"};
    } else if (SameText(name, "Expect")) {
      facts_.expect_continue = SameText(Trim(value), "100-continue");
    }
  }
  if (facts_.version == 11 && hosts == 0) return Refusal{};
  if (hosts > 1) return Refusal{};
  if (codings > 0) {
    // Chunked and nothing else: a body framed two ways, or by a coding we do not read, is refused.
    if (length || codings != 1 || !SameText(coding, "chunked") || facts_.version != 11) return Refusal{};
    facts_.chunked = true;
  } else if (length) {
    std::from_chars(length->data(), length->data() + length->size(), facts_.content_length);
  }
  return std::nullopt;
}

RequestParser::Step RequestParser::FeedBody(const char* data, std::size_t size, std::size_t& taken) {
  auto& parser = *beast_->parser;
  error_code ec;
  std::size_t used = size ? parser.put(boost::asio::const_buffer(data, size), ec) : 0;
  taken += used;
  if (sink_refusal_) return Refuse(std::move(*sink_refusal_));
  if (ec && ec != http::error::need_more) return Refuse(400, "malformed request");
  if (parser.is_done()) {
    phase_ = Phase::kDone;
    return Step::kComplete;
  }
  return Step::kNeedMore;
}

}  // namespace korvane::app
