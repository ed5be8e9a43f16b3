# Fixtures of the resource, module and version tests.
if(TARGET platform_resources_tests)
  tova_add_resources(platform_resources_tests ${CMAKE_CURRENT_LIST_DIR}/data/platform_tests.rc)
endif()

# A small module that the tests load by name: TOVTSTMD.so in the bin folder.
add_library(TOVTSTMD SHARED ${CMAKE_CURRENT_LIST_DIR}/module/test_module.cpp)
set_target_properties(TOVTSTMD PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(TOVTSTMD PRIVATE tova_platform)
tova_warnings(TOVTSTMD)
tova_add_resources(TOVTSTMD ${CMAKE_CURRENT_LIST_DIR}/module/test_module.rc)

# A container data file compiled at build time: a stand-in program file with version information.
tova_add_resource_container(platform_test_container ${CMAKE_CURRENT_BINARY_DIR}/winword.res
  ${CMAKE_CURRENT_LIST_DIR}/data/winword.rc)
if(TARGET platform_module_tests)
  add_dependencies(platform_module_tests TOVTSTMD platform_test_container)
  target_compile_definitions(platform_module_tests PRIVATE TOVA_TEST_CONTAINER="${CMAKE_CURRENT_BINARY_DIR}/winword.res")
endif()
