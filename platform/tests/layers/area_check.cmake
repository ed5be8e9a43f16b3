# Runs the areas' include check (tova_check_area_includes) on a small made-up tree of two areas, low
# and high (high uses low). CASE=clean: the includes an area may make, which must pass. Each other
# case adds one include that must be refused: private (another area's private header), upward (the
# extension header of an area above), nameless (an extension header named after no area).
#   cmake -DTOVA_CMAKE=<cmake/Tova.cmake> -DWORK=<scratch folder> -DCASE=<case> -P area_check.cmake
cmake_minimum_required(VERSION 3.25)
include(${TOVA_CMAKE})
file(REMOVE_RECURSE ${WORK}/${CASE})
set(src ${WORK}/${CASE}/src)

# Allowed everywhere: its own private headers, the Windows declarations, an extension header of its
# own area and of an area below it.
file(WRITE ${src}/low/low.cpp "#include \"low/low_p.h\"\n#include \"win/base.h\"\n#include \"tova/platform/low_hooks.h\"\n")
file(WRITE ${src}/high/high.cpp "#include \"high/high_p.h\"\n#include \"tova/platform/high.h\"\n#include \"tova/platform/low_hooks.h\"\n#include <vector>\n")
if(CASE STREQUAL "private")
  file(WRITE ${src}/high/reach.cpp "#include \"low/low_p.h\"\n")
elseif(CASE STREQUAL "upward")
  file(WRITE ${src}/low/upward.h "#include \"tova/platform/high_state.h\"\n")
elseif(CASE STREQUAL "nameless")
  file(WRITE ${src}/high/nameless.cpp "#include \"tova/platform/misc.h\"\n")
elseif(NOT CASE STREQUAL "clean")
  message(FATAL_ERROR "unknown case ${CASE}")
endif()

file(GLOB low_files ${src}/low/*)
file(GLOB high_files ${src}/high/*)
tova_check_area_includes(low AREAS low high BELOW "" FILES ${low_files} HEADER_PREFIX tova/platform)
tova_check_area_includes(high AREAS low high BELOW low FILES ${high_files} HEADER_PREFIX tova/platform)
message(STATUS "area includes accepted")
