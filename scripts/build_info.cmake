# Writes the build's facts into a source the server is linked with: its version, the commit it was built
# from and the migration files its statements are written for. Run at every build (cmake -P); the file
# is rewritten only when its content changes, so an unchanged tree recompiles nothing.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P scripts/build_info.cmake

set(commit "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND head)
    set(commit ${head})
  endif()
endif()

file(GLOB migrations RELATIVE ${SOURCE_DIR}/db/migrations ${SOURCE_DIR}/db/migrations/*.sql)
list(SORT migrations)
set(names "")
foreach(name IN LISTS migrations)
  string(APPEND names "    \"${name}\",\n")
endforeach()

set(text "// Written by scripts/build_info.cmake at build time.
#include \"internal/constants/build_info.hpp\"

namespace korvane::constants {

namespace {
constexpr std::string_view kMigrations[] = {
${names}};
}  // namespace

std::string_view BuildVersion() { return \"${VERSION}\"; }
std::string_view BuildCommit() { return \"${commit}\"; }
std::span<const std::string_view> ExpectedMigrations() { return kMigrations; }

}  // namespace korvane::constants
")

set(existing "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} existing)
endif()
if(NOT existing STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
