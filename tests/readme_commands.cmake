# The README's command list, each through make in a short form
# (tests/readme_commands.sh). They run make on this build tree, one at a time.
if(NOT WIN32)
  # Their seconds here, as a cost: one at a time, they make the longest chain
  # of the run, so a run with no times of its own yet (a fresh clone) starts
  # them first instead of leaving them to the end with one slot idle.
  set(readme_seconds make 20 demo 12 install 2 deb 6 fleet 46 bench 240 master_rate 22 mqtt_rate 29)
  foreach(cmd make demo install deb fleet bench master_rate mqtt_rate)
    list(FIND readme_seconds ${cmd} at)
    math(EXPR at "${at} + 1")
    list(GET readme_seconds ${at} seconds)
    add_test(NAME readme.${cmd}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/readme_commands.sh ${cmd} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    set_tests_properties(readme.${cmd} PROPERTIES TIMEOUT 300 RESOURCE_LOCK torvane_build_tree
      COST ${seconds})
  endforeach()
endif()
