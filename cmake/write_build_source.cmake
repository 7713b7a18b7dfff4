# Writes the build's source facts (the commit the sources were built from) into OUTPUT, and
# touches the file only when they changed, so a build at the same commit rebuilds nothing.
# Run at every build by the target vosketra_build_source:
#   cmake -DSOURCE_DIR=<sources> -DOUTPUT=<header> -P write_build_source.cmake
# Sources that are no git checkout (an unpacked archive) record no commit, which the release
# report then says.
set(commit "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND "${GIT_PROGRAM}" rev-parse --verify HEAD
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE head RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(commit "${head}")
  endif()
endif()
set(text "// Generated at build time by cmake/write_build_source.cmake; do not edit.
// Plain constants, safe from any thread.
#pragma once

#include <string_view>

namespace vosketra::build_source {

// The commit the program was built from; empty when the sources were no git checkout.
inline constexpr std::string_view kCommit = \"${commit}\";

}  // namespace vosketra::build_source
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" current)
else()
  set(current "")
endif()
if(NOT current STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
