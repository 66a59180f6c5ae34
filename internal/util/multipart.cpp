/*
 * Reads multipart/form-data bodies and the extensions of file names. ForEachPart takes the
 * boundary from the header through Params, then moves one offset forward from delimiter to
 * delimiter, reading each part's headers and handing the part over before it looks at the next.
 * ParseMultipart collects those parts and drops them all if the walk fails. Part contents stay
 * views, so the body must outlive them.
 */
#include "internal/util/multipart.hpp"

#include <algorithm>
#include <cctype>

namespace korvane::util {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for most negative values, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The parameters of a header value such as `form-data; name="file"; filename="a.pdf"`; names in lower case.
std::vector<std::pair<std::string, std::string>> Params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    std::size_t eq = value.find('=', at);
    std::size_t semi = value.find(';', at);
    // A piece without its own equals sign is skipped: in `form-data; x; name=a` the semicolon
    // after x comes before the next =, so reading resumes at name.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      at = semi;
      continue;
    }
    std::string name = Lower(Trim(value.substr(at, eq - at)));
    std::size_t v = eq + 1;
    std::string text;
    if (v < value.size() && value[v] == '"') {
      ++v;
      while (v < value.size() && value[v] != '"') {
        // A backslash stands for the character after it, so an escaped quote does not end the
        // text.
        if (value[v] == '\\' && v + 1 < value.size()) ++v;
        text += value[v++];
      }
      if (v < value.size()) ++v;  // closing quote
      at = value.find(';', v);
    } else {
      std::size_t end = value.find(';', v);
      text = std::string(Trim(value.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v)));
      at = end;
    }
    out.emplace_back(std::move(name), std::move(text));
  }
  return out;
}

}  // namespace

bool ForEachPart(std::string_view content_type, std::string_view body, const std::function<void(FormPart&&)>& visit) {
  std::size_t semi = content_type.find(';');
  if (Lower(Trim(content_type.substr(0, semi))) != "multipart/form-data") return false;
  std::string boundary;
  for (auto& [name, value] : Params(content_type))
    if (name == "boundary") boundary = value;
  if (boundary.empty() || boundary.size() > 200) return false;

  const std::string first = "--" + boundary;
  const std::string delimiter = "\r\n--" + boundary;
  std::size_t at;
  // The first delimiter may open the body with no line break before it; later ones must follow a
  // CRLF, which belongs to the delimiter and not to the content.
  if (body.starts_with(first)) {
    at = first.size();
  } else {
    // A preamble before the first delimiter is allowed and ignored.
    at = body.find(delimiter);
    if (at == std::string_view::npos) return false;
    at += delimiter.size();
  }
  for (;;) {
    // After a delimiter: "--" closes the body, otherwise the line ends and a part follows.
    if (body.substr(at, 2) == "--") return true;
    std::size_t eol = body.find("\r\n", at);
    if (eol == std::string_view::npos || Trim(body.substr(at, eol - at)).size() != 0) return false;
    at = eol + 2;
    // The search starts two bytes back, on the CRLF that ended the delimiter line, so a part with
    // no headers is found too: head_end is then at - 2, the head is empty and the content starts
    // at at + 2.
    std::size_t head_end = body.find("\r\n\r\n", at - 2);
    if (head_end == std::string_view::npos) return false;
    FormPart part;
    std::string_view head = body.substr(at, head_end + 2 > at ? head_end + 2 - at : 0);
    while (!head.empty()) {
      std::size_t line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = Lower(Trim(line.substr(0, colon)));
      std::string_view value = Trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        for (auto& [key, text] : Params(value)) {
          if (key == "name") part.name = text;
          if (key == "filename") part.filename = text;
        }
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    std::size_t content_from = head_end + 4;
    std::size_t next = body.find(delimiter, content_from);
    if (next == std::string_view::npos) return false;  // cut short
    part.content = body.substr(content_from, next - content_from);
    visit(std::move(part));
    // Now just past the delimiter, where the loop expects either -- or the end of the line.
    at = next + delimiter.size();
  }
}

std::optional<std::vector<FormPart>> ParseMultipart(std::string_view content_type, std::string_view body) {
  std::vector<FormPart> parts;
  if (!ForEachPart(content_type, body, [&](FormPart&& part) { parts.push_back(std::move(part)); })) return std::nullopt;
  return parts;
}

std::string FileExtension(std::string_view filename) {
  // With the directories cut off first, a dot in a folder name does not count: `v1.2/readme` gives
  // nothing, while `a.tar.GZ` gives gz.
  std::size_t slash = filename.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = last.substr(dot + 1);
  if (ext.size() > 16) return "";
  // isalnum follows the C locale in force and may accept bytes from 0x80 up, so those are refused
  // separately.
  for (unsigned char c : ext)
    if (!std::isalnum(c) || c >= 0x80) return "";
  return Lower(ext);
}

}  // namespace korvane::util
