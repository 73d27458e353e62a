# Writes OUTPUT, the build information compiled into the executable: the
# release VERSION, the checkout's short commit and the build time in UTC.
# Run on every build; only the generated file recompiles.
# Git may not search above the source directory: a source tree unpacked
# inside some other checkout is no checkout of its own.
get_filename_component(ceiling ${SOURCE_DIR} DIRECTORY)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env GIT_CEILING_DIRECTORIES=${ceiling} git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE commit
  ERROR_QUIET
  RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(status EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${commit}" 0 7 commit)
else()
  set(commit "unknown")
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUTPUT}.tmp
"// Generated at build time by cmd/zembrant/build_info.cmake.
#include \"cmd/zembrant/cli/build_info.h\"

namespace zembrant::cli {
std::string_view BuildVersion() { return \"${VERSION}\"; }
std::string_view BuildCommit() { return \"${commit}\"; }
std::string_view BuildDate() { return \"${date}\"; }
}  // namespace zembrant::cli
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
