# A fake language monitor that the spooler's hosting tests load by name: FAKELMN.so in the bin folder.
add_library(FAKELMN SHARED ${CMAKE_CURRENT_LIST_DIR}/monitor/fake_lm.cpp)
set_target_properties(FAKELMN PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(FAKELMN PRIVATE tova_platform)
tova_warnings(FAKELMN)
if(TARGET platform_spooler_tests)
  add_dependencies(platform_spooler_tests FAKELMN)
endif()
