# The operator page in headless chromium (playwright-core from tests/browser,
# installed by scripts/install-node-deps).
find_program(NODE_EXE node)
find_program(CHROMIUM_EXE chromium)
if(NODE_EXE AND CHROMIUM_EXE)
  add_test(NAME operator_page_browser
    COMMAND ${NODE_EXE} ${CMAKE_SOURCE_DIR}/tests/browser/operator_page.mjs
            $<TARGET_FILE:torvane> ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/screens)
  set_tests_properties(operator_page_browser PROPERTIES TIMEOUT 180)
  add_test(NAME operator_page_browser_faults
    COMMAND ${NODE_EXE} ${CMAKE_SOURCE_DIR}/tests/browser/operator_faults.mjs
            $<TARGET_FILE:torvane> ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/screens)
  set_tests_properties(operator_page_browser_faults PROPERTIES TIMEOUT 240)
  add_test(NAME operator_page_browser_views
    COMMAND ${NODE_EXE} ${CMAKE_SOURCE_DIR}/tests/browser/operator_views.mjs
            $<TARGET_FILE:torvane> ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/screens)
  set_tests_properties(operator_page_browser_views PROPERTIES TIMEOUT 180)
endif()
# A centre that subscribes after the fact (the npm mqtt client, from the
# same tests/browser packages) rebuilds the plant from the retained topics.
find_program(MOSQUITTO_EXE mosquitto PATHS /usr/sbin)
if(NODE_EXE AND MOSQUITTO_EXE)
  add_test(NAME centre_consumer_mqtt
    COMMAND ${NODE_EXE} ${CMAKE_SOURCE_DIR}/tests/browser/centre_consumer.mjs
            $<TARGET_FILE:torvane> ${CMAKE_SOURCE_DIR})
  set_tests_properties(centre_consumer_mqtt PROPERTIES TIMEOUT 120)
endif()
# A Node-RED user's SCADA flow: the npm modbus-serial client (same packages)
# against the Modbus TCP face.
if(NODE_EXE)
  add_test(NAME scada_modbus_node
    COMMAND ${NODE_EXE} ${CMAKE_SOURCE_DIR}/tests/browser/scada_modbus.mjs
            $<TARGET_FILE:torvane> ${CMAKE_SOURCE_DIR})
  set_tests_properties(scada_modbus_node PROPERTIES TIMEOUT 120)
endif()
# Debian's python3 holds python3-prometheus-client.
find_program(DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(DEBIAN_PYTHON3)
  add_test(NAME metrics_exposition
    COMMAND ${DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/metrics_check.py
            $<TARGET_FILE:torvane> ${CMAKE_SOURCE_DIR})
  set_tests_properties(metrics_exposition PROPERTIES TIMEOUT 120)
endif()
