# The Windows serial port cannot run here; the MinGW-w64 cross compiler checks
# that it compiles (syntax and types only, nothing is linked).
if(NOT WIN32)
  find_program(TORVANE_MINGW_CXX x86_64-w64-mingw32-g++)
  find_path(TORVANE_FMT_PARENT fmt/format.h)
  if(TORVANE_MINGW_CXX AND TORVANE_FMT_PARENT)
    # Only the fmt headers join the cross compiler's include path, never the
    # host's whole /usr/include.
    set(mingw_inc ${CMAKE_CURRENT_BINARY_DIR}/mingw_include)
    file(MAKE_DIRECTORY ${mingw_inc})
    file(CREATE_LINK ${TORVANE_FMT_PARENT}/fmt ${mingw_inc}/fmt SYMBOLIC)
    add_test(NAME mingw_syntax.serial_port_windows
      COMMAND ${TORVANE_MINGW_CXX} -std=c++20 -Wall -Wextra -Werror -fsyntax-only
              -I ${CMAKE_SOURCE_DIR}/src -I ${mingw_inc}
              ${CMAKE_SOURCE_DIR}/src/platform/serial_port_windows.cpp)
  else()
    add_test(NAME mingw_syntax.serial_port_windows
      COMMAND ${CMAKE_COMMAND} -E echo
              "x86_64-w64-mingw32-g++ or the fmt headers are missing (scripts/install-deps)")
    set_tests_properties(mingw_syntax.serial_port_windows PROPERTIES WILL_FAIL ON)
  endif()
endif()
