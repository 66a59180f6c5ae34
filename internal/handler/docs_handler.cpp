/*
 * Serves the API document and the explorer's files from memory. The explorer's bytes are linked
 * into the binary between pairs of symbols; Asset turns each pair into a view, and a table of
 * paths and content types becomes one route per file.
 */
#include "internal/handler/docs_handler.hpp"

#include <string_view>

#include "internal/handler/endpoint.hpp"

// The explorer's files, taken into the binary by the build (docs_assets.S).
#define KORVANE_ASSET(name) extern "C" const char name##_begin[], name##_end[];
// Arrays of unknown size: only the addresses of the two symbols are used, never a sizeof.
KORVANE_ASSET(korvane_docs_index_html)
KORVANE_ASSET(korvane_docs_explorer_js)
KORVANE_ASSET(korvane_docs_ui_css)
KORVANE_ASSET(korvane_docs_ui_bundle_js)
#undef KORVANE_ASSET

namespace korvane::handler {

namespace {

// The document's own schema: an OpenAPI 3.1 document.
struct ApiDocument {};
[[maybe_unused]] Json Describe(schema::Of<ApiDocument>) {
  return Json{{"type", "object"},
              {"properties", {{"openapi", {{"type", "string"}}}, {"info", {{"type", "object"}}}, {"paths", {{"type", "object"}}}}},
              {"required", {"openapi", "info", "paths"}}};
}

// The length is the distance between the symbols, so no terminating zero is needed or counted, and
// nothing is copied.
std::string_view Asset(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

struct File {
  std::string_view path;
  std::string_view content_type;
  std::string_view bytes;
  std::string_view name;
};

}  // namespace

void DocsHandler::Register(const router::ApiGroups& groups) const {
  Routes root(groups.root, groups.access);
  auto document = groups.api_document;
  // The empty success text in Logs keeps these routes from writing a line per served request.
  // Without a document the answer is "{}".
  root.GET("/api/v1/openapi.json", "DocsHandler::GetApiDocument")
      .Summary("The API document of every route")
      .Logs("failed", "")
      .Raw<ApiDocument>([document](const Context&) { return Result<std::string>(document ? *document : "{}"); });

  const File files[] = {
      {"/docs", "text/html; charset=utf-8", Asset(korvane_docs_index_html_begin, korvane_docs_index_html_end),
       "DocsHandler::GetExplorer"},
      {"/docs/explorer.js", "text/javascript; charset=utf-8",
       Asset(korvane_docs_explorer_js_begin, korvane_docs_explorer_js_end), "DocsHandler::GetExplorerScript"},
      {"/docs/swagger-ui.css", "text/css; charset=utf-8", Asset(korvane_docs_ui_css_begin, korvane_docs_ui_css_end),
       "DocsHandler::GetExplorerStyle"},
      {"/docs/swagger-ui-bundle.js", "text/javascript; charset=utf-8",
       Asset(korvane_docs_ui_bundle_js_begin, korvane_docs_ui_bundle_js_end), "DocsHandler::GetExplorerBundle"},
  };
  // The lambda captures the view by value because the table is gone once Register returns; the
  // bytes it points to are part of the binary and stay valid.
  for (const auto& f : files)
    root.GET(f.path, f.name).Summary("The API explorer's files").Logs("failed", "").File(
        f.content_type, [bytes = f.bytes](const Context&) { return Result<std::string_view>(bytes); });
}

}  // namespace korvane::handler
