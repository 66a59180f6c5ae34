#pragma once

#include "internal/router/router.hpp"

namespace korvane::handler {

// The API's document and its explorer, both public:
//   GET /api/v1/openapi.json  the document of every route, written once at start and served from memory
//   GET /docs                 the explorer's page (and its files under /docs/), built into the binary
class DocsHandler final {
 public:
  void Register(const router::ApiGroups& groups) const;
};

}  // namespace korvane::handler
