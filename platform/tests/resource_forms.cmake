# The dialog, menu, accelerator, bitmap and icon readers' tests (tests/resources/) and their fixture:
# a container compiled at build time from tests/resources/forms.rc with its example pictures.
get_target_property(_platform_test_sources platform_tests SOURCES)
if(NOT "${CMAKE_CURRENT_LIST_DIR}/resources/resource_forms_test.cpp" IN_LIST _platform_test_sources)
  target_sources(platform_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/resources/resource_forms_test.cpp)
endif()
tova_add_resource_container(platform_forms_container ${CMAKE_CURRENT_BINARY_DIR}/forms.res
  ${CMAKE_CURRENT_LIST_DIR}/resources/forms.rc)
add_dependencies(platform_tests platform_forms_container)
target_compile_definitions(platform_tests PRIVATE TOVA_FORMS_CONTAINER="${CMAKE_CURRENT_BINARY_DIR}/forms.res")
