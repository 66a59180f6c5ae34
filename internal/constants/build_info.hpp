#pragma once

#include <span>
#include <string_view>

// Facts of the build, written into a generated source when the binary is built.
namespace korvane::constants {

// The release ("1.4.0").
std::string_view BuildVersion();
// The commit the binary was built from (12 hex digits), "unknown" outside a git checkout.
std::string_view BuildCommit();
// The file names of db/migrations at build time, in file-name order: the schema this binary's
// statements are written for. A database that lacks one of them is not ready for it.
std::span<const std::string_view> ExpectedMigrations();

}  // namespace korvane::constants
