# Three minutes of scripts/soak_month.py (the full form is make soak-month):
# three days of the master's clock across the month's and the year's end.
if(NOT WIN32)
  add_test(NAME soak_month_short
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/soak_month.py --minutes 3 --rate 1440
            --bin $<TARGET_FILE:torvane>)
  set_tests_properties(soak_month_short PROPERTIES TIMEOUT 300 LABELS soak COST 200)
endif()
