#pragma once

#include "internal/router/http_context.hpp"

// The global chain every request passes, in this order.
namespace korvane::router::middleware {

void JsonAPI(HttpContext& c);
void CorrelationID(HttpContext& c);
void Recover(HttpContext& c);
void HTTPStatLogger(HttpContext& c);
void PopulateContext(HttpContext& c);
void CORS(HttpContext& c);

}  // namespace korvane::router::middleware
