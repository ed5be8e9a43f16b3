# The dialog, menu, accelerator, bitmap and icon readers' fixture (tests/resources/): a container
# compiled at build time from tests/resources/forms.rc with its example pictures.
if(TARGET platform_resources_tests)
  tova_add_resource_container(platform_forms_container ${CMAKE_CURRENT_BINARY_DIR}/forms.res
    ${CMAKE_CURRENT_LIST_DIR}/resources/forms.rc)
  add_dependencies(platform_resources_tests platform_forms_container)
  target_compile_definitions(platform_resources_tests PRIVATE
    TOVA_FORMS_CONTAINER="${CMAKE_CURRENT_BINARY_DIR}/forms.res")
endif()
