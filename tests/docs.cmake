# The README and the pages under docs/: their examples run against a demo plant (simulator,
# master, redis-server, mosquitto; tests/doc_examples.py), and their links,
# named files and INI keys, the README's command list against
# tests/readme_commands.sh, the option tables against `torvane -h`, and the
# complete sample INI against `torvane -check` (tests/doc_check.py).
if(NOT WIN32)
  add_test(NAME docs_examples
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/doc_examples.py $<TARGET_FILE:torvane>
            ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/http-api.md ${CMAKE_SOURCE_DIR}/docs/mqtt.md
            ${CMAKE_SOURCE_DIR}/docs/operating.md ${CMAKE_SOURCE_DIR}/docs/configuration.md)
  set_tests_properties(docs_examples PROPERTIES TIMEOUT 300)
  add_test(NAME docs_check
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/doc_check.py ${CMAKE_SOURCE_DIR} $<TARGET_FILE:torvane>)
  set_tests_properties(docs_check PROPERTIES TIMEOUT 60)
endif()
# The program's texts the pages quote (tests/doc_messages.py): each is found
# in the source.
if(NOT WIN32)
  add_test(NAME docs_messages
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/doc_messages.py ${CMAKE_SOURCE_DIR})
  set_tests_properties(docs_messages PROPERTIES TIMEOUT 60)
endif()
