# Shared build helpers for every module.

function(tova_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  # GCC 12 reports -Wrestrict false positives inside std::string at -O2 (release builds).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(TOVA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A deliverable DLL: shared library named exactly like the Windows file (no "lib" prefix).
function(tova_add_deliverable_library name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE tova_platform)
  tova_warnings(${name})
endfunction()

# Unit tests of a module: every tests/*_test.cpp of the calling folder, one executable.
function(tova_add_tests name)
  cmake_parse_arguments(T "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT _tests AND NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${_tests} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tova_platform GTest::gtest_main GTest::gmock Threads::Threads)
  tova_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "TOVA_BIN=${CMAKE_BINARY_DIR}/bin")
endfunction()

# A libFuzzer target (built only with TOVA_FUZZ, i.e. the asan preset under clang). The binary is
# named <name>_fuzz; scripts/fuzz-smoke gives each one a short bounded run, seeded from
# tests/fuzz/corpus/<name>/ when that folder exists. The asan preset compiles all code with
# -fsanitize=fuzzer-no-link, so the libraries and deliverables a target calls carry coverage
# instrumentation too; only fuzz executables link libFuzzer (and its main).
function(tova_add_fuzzer name)
  if(NOT TOVA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name}_fuzz ${F_SOURCES})
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS} tova_platform)
  tova_warnings(${name}_fuzz)
  set_property(GLOBAL APPEND PROPERTY TOVA_FUZZ_TARGETS ${name}_fuzz)
endfunction()

# Resources of a module (executable or shared library): the listed .rc files, merged into one resource
# set, are compiled by tova_rc into a generated source linked into the target, which registers them
# with its image at load time (win/resources.h). One call per target.
function(tova_add_resources target)
  if(NOT ARGN)
    message(FATAL_ERROR "tova_add_resources(${target}): no .rc files")
  endif()
  get_target_property(_type ${target} TYPE)
  if(NOT _type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR "tova_add_resources(${target}): only executables and shared libraries carry resources")
  endif()
  get_target_property(_done ${target} TOVA_HAS_RESOURCES)
  if(_done)
    message(FATAL_ERROR "tova_add_resources(${target}): called twice; list every .rc file in one call")
  endif()
  set_target_properties(${target} PROPERTIES TOVA_HAS_RESOURCES ON)
  set(_rcs)
  foreach(rc IN LISTS ARGN)
    get_filename_component(_abs ${rc} ABSOLUTE)
    list(APPEND _rcs ${_abs})
  endforeach()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND tova_rc --cpp ${_out} --depfile ${_out}.d ${_rcs}
    DEPENDS tova_rc ${_rcs}
    DEPFILE ${_out}.d
    COMMENT "Compiling the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()

# A resource container data file compiled from .rc files at build time (tests copy it into a machine
# as a stand-in file, e.g. a program's "WINWORD.EXE"). Builds with target <name>.
function(tova_add_resource_container name output)
  set(_rcs)
  foreach(rc IN LISTS ARGN)
    get_filename_component(_abs ${rc} ABSOLUTE)
    list(APPEND _rcs ${_abs})
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND tova_rc --container ${output} --depfile ${output}.d ${_rcs}
    DEPENDS tova_rc ${_rcs}
    DEPFILE ${output}.d
    COMMENT "Compiling the resource container ${name}"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${output})
endfunction()
