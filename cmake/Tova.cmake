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

# ---- Modules ---------------------------------------------------------------------------------------
# A module is a folder with a CMakeLists.txt: its public records and exports in include/, its private
# code in src/, its tests in tests/ (tests/*_test.cpp), its resources as .rc text. Other modules, tools,
# tests and benchmarks see only include/ (tova_check_module_edges refuses any other reach).
#
# The calling module's include/ (with the given scope) and src/ (private) folders, where they exist.
function(_tova_module_folders target scope)
  set_target_properties(${target} PROPERTIES TOVA_MODULE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${target} ${scope} ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
endfunction()

# tova_module_library(<name> [STATIC|SHARED|OBJECT|INTERFACE] [HIDDEN]
#                     [SOURCES <files>...] [PUBLIC_LIBS <libs>...] [PRIVATE_LIBS <libs>...]
#                     [DEFINITIONS <defs>...] [PUBLIC_DEFINITIONS <defs>...])
# A library of the calling module: include/ public, src/ private, the byte-order helpers, warnings.
# HIDDEN keeps its symbols out of the deliverables that link it (only TOVA_EXPORT entries are seen).
function(tova_module_library name)
  cmake_parse_arguments(M "STATIC;SHARED;OBJECT;INTERFACE;HIDDEN" ""
                        "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;DEFINITIONS;PUBLIC_DEFINITIONS" ${ARGN})
  set(_kind STATIC)
  foreach(k SHARED OBJECT INTERFACE)
    if(M_${k})
      set(_kind ${k})
    endif()
  endforeach()
  add_library(${name} ${_kind} ${M_SOURCES})
  set_target_properties(${name} PROPERTIES TOVA_MODULE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(_kind STREQUAL INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE tova_bytes ${M_PUBLIC_LIBS})
    return()
  endif()
  _tova_module_folders(${name} PUBLIC)
  target_link_libraries(${name} PUBLIC tova_bytes ${M_PUBLIC_LIBS} PRIVATE ${M_PRIVATE_LIBS})
  target_compile_definitions(${name} PUBLIC ${M_PUBLIC_DEFINITIONS} PRIVATE ${M_DEFINITIONS})
  if(M_HIDDEN OR _kind STREQUAL SHARED)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
  tova_warnings(${name})
endfunction()

# A deliverable DLL: shared library named exactly like the Windows file (no "lib" prefix). Only its
# TOVA_EXPORT entries are visible.
function(tova_add_deliverable_library name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name} TOVA_MODULE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  _tova_module_folders(${name} PRIVATE)
  target_link_libraries(${name} PRIVATE tova_platform)
  tova_warnings(${name})
endfunction()

# Unit tests of a module: every tests/*_test.cpp of the calling folder (and SOURCES), one executable
# linked with the test-support library. A module's tests may use its own src/ (unit tests of its
# internals); DEPENDS names the deliverables they load by name at run time.
#
# SINGLE_THREADED marks a test program whose code under test starts no thread; a build made to look for
# data races (TOVA_ONLY_THREADED_TESTS, the tsan preset) leaves such programs out.
option(TOVA_ONLY_THREADED_TESTS "Build only the test programs of code that runs threads" OFF)
function(tova_add_tests name)
  cmake_parse_arguments(T "SINGLE_THREADED" "" "LIBS;SOURCES;DEPENDS" ${ARGN})
  if(T_SINGLE_THREADED AND TOVA_ONLY_THREADED_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT _tests AND NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${_tests} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES TOVA_MODULE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} tova_test_support tova_platform GTest::gtest_main GTest::gmock
                        Threads::Threads)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  tova_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "TOVA_BIN=${CMAKE_BINARY_DIR}/bin")
endfunction()

# Lets `target` use another module's private folder `dir` for the reason given; every such reach is
# listed when the build is configured, so it stays visible until the module offers a public edge.
function(tova_allow_private_reach target dir)
  cmake_parse_arguments(A "" "REASON" "" ${ARGN})
  if(NOT A_REASON)
    message(FATAL_ERROR "tova_allow_private_reach(${target} ${dir}): give a REASON")
  endif()
  get_filename_component(_abs ${dir} ABSOLUTE)
  set_property(TARGET ${target} APPEND PROPERTY TOVA_ALLOWED_REACH ${_abs})
  target_include_directories(${target} PRIVATE ${_abs})
  message(STATUS "module edge: ${target} reaches into ${_abs}: ${A_REASON}")
endfunction()

# The module folder a path lies in when it names a private part (".../<module>/src/..." or
# ".../<module>/tests/..."), else empty.
function(_tova_private_owner path out)
  set(_owner "")
  if(NOT path MATCHES "^${PROJECT_BINARY_DIR}/" AND path MATCHES "^(${PROJECT_SOURCE_DIR}/.*)/(src|tests)(/.*)?$")
    set(_owner ${CMAKE_MATCH_1})
  endif()
  set(${out} ${_owner} PARENT_SCOPE)
endfunction()

function(_tova_collect_targets dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS _subs)
    _tova_collect_targets(${sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# Refuses any target whose include folders or sources lie in another module's src/ or tests/ (and any
# library that publishes its src/ to others). Called once, after every module is added.
function(tova_check_module_edges)
  _tova_collect_targets(${PROJECT_SOURCE_DIR} _targets)
  set(_bad "")
  foreach(t IN LISTS _targets)
    get_target_property(_type ${t} TYPE)
    get_target_property(_dir ${t} SOURCE_DIR)
    get_target_property(_mod ${t} TOVA_MODULE_DIR)
    if(NOT _mod)
      set(_mod ${_dir})
    endif()
    get_target_property(_allowed ${t} TOVA_ALLOWED_REACH)
    set(_paths "")
    get_target_property(_pub ${t} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(p IN LISTS _pub)
      _tova_private_owner("${p}" _owner)
      if(_owner)
        list(APPEND _bad "${t} publishes the private folder ${p}")
      endif()
    endforeach()
    if(NOT _type STREQUAL INTERFACE_LIBRARY)
      get_target_property(_inc ${t} INCLUDE_DIRECTORIES)
      get_target_property(_src ${t} SOURCES)
      foreach(p IN LISTS _inc _src)
        if(p MATCHES "^\\$<" OR p STREQUAL "" OR p MATCHES "-NOTFOUND$")
          continue()
        endif()
        if(NOT IS_ABSOLUTE "${p}")
          set(p ${_dir}/${p})
        endif()
        _tova_private_owner("${p}" _owner)
        if(_owner AND NOT _owner STREQUAL _mod)
          set(_ok FALSE)
          foreach(a IN LISTS _allowed)
            if(p STREQUAL a OR p MATCHES "^${a}/")
              set(_ok TRUE)
            endif()
          endforeach()
          if(NOT _ok)
            list(APPEND _bad "${t} (module ${_mod}) reaches into ${p}")
          endif()
        endif()
      endforeach()
    endif()
  endforeach()
  if(_bad)
    list(JOIN _bad "\n  " _msg)
    message(FATAL_ERROR "Module edges crossed:\n  ${_msg}")
  endif()
endfunction()

# Areas inside a module: folders of src/ stacked from the bottom up, each using only areas below it.
# Refuses configuring when a file of `area` includes another area's private header ("<other>/x.h",
# <other> one of AREAS) or, with HEADER_PREFIX, an area's public extension header
# ("<prefix>/<other>.h" or "<prefix>/<other>_x.h") of an area that is not in BELOW (every public
# header there must be named after an area).
#   tova_check_area_includes(<area> AREAS <all areas>... BELOW <areas below it>... FILES <files>...
#                            [HEADER_PREFIX <prefix>])
function(tova_check_area_includes area)
  cmake_parse_arguments(C "" "HEADER_PREFIX" "AREAS;BELOW;FILES" ${ARGN})
  list(JOIN C_AREAS " " _all)
  list(JOIN C_BELOW " " _under)
  if(NOT _under)
    set(_under "nothing")
  endif()
  set(_bad "")
  foreach(f IN LISTS C_FILES)
    file(STRINGS ${f} _includes REGEX "^#include \"[^\"]+\"")
    foreach(line IN LISTS _includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" _path "${line}")
      if(_path MATCHES "^([a-z0-9_]+)/[^/]+$")
        set(_to ${CMAKE_MATCH_1})
        if(_to IN_LIST C_AREAS AND NOT _to STREQUAL area)
          list(APPEND _bad "${f} includes ${_path}, a private header of the ${_to} area")
        endif()
      endif()
      if(C_HEADER_PREFIX AND _path MATCHES "^${C_HEADER_PREFIX}/([a-z0-9_]+)\\.h$")
        set(_name ${CMAKE_MATCH_1})
        set(_owner "")
        foreach(a IN LISTS C_AREAS)
          string(LENGTH "${a}" _len)
          string(LENGTH "${_owner}" _best)
          if((_name STREQUAL a OR _name MATCHES "^${a}_") AND _len GREATER _best)
            set(_owner ${a})
          endif()
        endforeach()
        if(NOT _owner)
          list(APPEND _bad "${f} includes ${_path}, which names no area (${_all})")
        elseif(NOT _owner STREQUAL area AND NOT _owner IN_LIST C_BELOW)
          list(APPEND _bad "${f} includes ${_path} of the ${_owner} area, which does not lie below ${area} (below it: ${_under})")
        endif()
      endif()
    endforeach()
  endforeach()
  if(_bad)
    list(JOIN _bad "\n  " _msg)
    message(FATAL_ERROR "Area includes crossed:\n  ${_msg}")
  endif()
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
