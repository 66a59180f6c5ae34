#pragma once

#include <chrono>

#include "config/config.hpp"
#include "internal/util/error.hpp"

namespace korvane::app {

// The check a deploy script or a container's health check runs before it starts the server: the secrets
// keep their rules, and the database and the object store answer within `bound` (both asked at once, so
// the whole check takes no longer). The first fault as one line naming what is wrong.
Status CheckConfig(const config::Config& config, std::chrono::milliseconds bound = std::chrono::seconds(5));

}  // namespace korvane::app
