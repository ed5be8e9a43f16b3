# Shared build helpers for every module.

function(tova_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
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
# tests/fuzz/corpus/<name>/ when that folder exists.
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
endfunction()
