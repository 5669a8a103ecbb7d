# The README's command list, each through make in a short form
# (tests/readme_commands.sh). They run make on this build tree, one at a time.
if(NOT WIN32)
  foreach(cmd make demo install deb fleet bench master_rate mqtt_rate)
    add_test(NAME readme.${cmd}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/readme_commands.sh ${cmd} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    set_tests_properties(readme.${cmd} PROPERTIES TIMEOUT 300 RESOURCE_LOCK torvane_build_tree)
  endforeach()
endif()
