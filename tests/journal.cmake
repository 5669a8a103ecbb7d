# The console's levels for the journal of systemd (JOURNAL_STREAM), against
# the demo plant: scripts/plant.py's socat line and simulator.
find_program(JOURNAL_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(JOURNAL_SOCAT socat)
if(JOURNAL_PYTHON3 AND JOURNAL_SOCAT)
  add_test(NAME console_journal_levels
    COMMAND ${JOURNAL_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/journal_levels.py
            $<TARGET_FILE:torvane> ${CMAKE_SOURCE_DIR})
  set_tests_properties(console_journal_levels PROPERTIES TIMEOUT 120)
endif()
