# A short fleet (bench/fleet.py): three sites on this machine, one behind a
# bridged site broker, publishing to one central mosquitto that is restarted
# mid-run; nothing may be lost. Run beside other tests, polling is held to a
# looser bound here (0.95 of the ceiling); `make fleet` and bench/mqtt_rate.py
# measure it on a quiet machine.
if(NOT WIN32)
  add_test(NAME mqtt_fleet_short
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/bench/fleet.py --sites 3 --seconds 30
            --bridged 1 --check --min-poll 0.95 --bin $<TARGET_FILE:torvane>)
  set_tests_properties(mqtt_fleet_short PROPERTIES TIMEOUT 300)
endif()
