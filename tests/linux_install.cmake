# `make install`, the systemd unit and the Debian package (tests/linux_install.sh).
if(NOT WIN32)
  add_test(NAME linux_install
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/linux_install.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(linux_install PROPERTIES TIMEOUT 300 RUN_SERIAL ON)
endif()
