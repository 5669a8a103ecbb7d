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
  add_test(NAME operator_page_browser_logins
    COMMAND ${NODE_EXE} ${CMAKE_SOURCE_DIR}/tests/browser/operator_logins.mjs
            $<TARGET_FILE:torvane> ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/screens)
  set_tests_properties(operator_page_browser_logins PROPERTIES TIMEOUT 180)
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
# Every channel at once (MQTT, Redis through redis-cli, /gl/metrics through
# promtool, the page in chromium) while the plant falls apart and comes back.
find_program(REDIS_SERVER_EXE redis-server)
find_program(PROMTOOL_EXE promtool)
if(NODE_EXE AND CHROMIUM_EXE AND MOSQUITTO_EXE AND REDIS_SERVER_EXE AND PROMTOOL_EXE)
  add_test(NAME all_channels_truth
    COMMAND ${NODE_EXE} ${CMAKE_SOURCE_DIR}/tests/browser/all_channels.mjs
            $<TARGET_FILE:torvane> ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/all_channels)
  set_tests_properties(all_channels_truth PROPERTIES TIMEOUT 180)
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
