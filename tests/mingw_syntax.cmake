# Every source file of src/ is compiled for Windows by the MinGW-w64 cross
# compiler (syntax and types only, nothing is linked), with the *_windows.cpp
# files of the platform layer in place of the *_posix.cpp ones. A POSIX-only
# call or header outside src/platform/ fails here, in seconds, on a machine
# without Wine or the cross-built libraries.
#
# Library headers: the cross-built prefix of scripts/windows-libs when every
# library in it is built (the very headers torvane.exe is built against);
# otherwise the host's Debian headers, each library's own folder or files
# linked into one small include folder, never the host's whole /usr/include.
if(NOT WIN32)
  # The POSIX thread model, as the Windows build uses (std::thread, std::mutex
  # and std::stop_token come from winpthreads).
  find_program(TORVANE_MINGW_POSIX_CXX x86_64-w64-mingw32-g++-posix)

  set(mingw_inc ${CMAKE_CURRENT_BINARY_DIR}/mingw_include)
  set(mingw_missing "")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-libs --prefix
    OUTPUT_VARIABLE mingw_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE mingw_prefix_rc ERROR_QUIET)
  set(mingw_lib_flags "")
  if(mingw_prefix_rc EQUAL 0 AND EXISTS ${mingw_prefix}/.stamps)
    file(GLOB mingw_stamps ${mingw_prefix}/.stamps/*)
    list(LENGTH mingw_stamps mingw_stamp_count)
    # fmtlib, pugixml, re2, hiredis, libzip, curl, openssl, mosquitto, libmodbus
    if(mingw_stamp_count GREATER_EQUAL 9)
      set(mingw_lib_flags -isystem ${mingw_prefix}/include)
    endif()
  endif()

  # Each entry: what to link into the include folder = where it is on the host.
  set(mingw_links boost nlohmann)
  if(NOT mingw_lib_flags)
    list(APPEND mingw_links fmt re2 hiredis curl zip.h zipconf.h pugixml.hpp pugiconfig.hpp
         mosquitto.h mqtt_protocol.h modbus)
  endif()
  file(REMOVE_RECURSE ${mingw_inc})
  file(MAKE_DIRECTORY ${mingw_inc})
  foreach(name ${mingw_links})
    set(mingw_found "")
    foreach(dir /usr/include/${CMAKE_LIBRARY_ARCHITECTURE} /usr/include)
      if(NOT mingw_found AND EXISTS ${dir}/${name})
        set(mingw_found ${dir}/${name})
      endif()
    endforeach()
    if(mingw_found)
      file(CREATE_LINK ${mingw_found} ${mingw_inc}/${name} SYMBOLIC)
    else()
      list(APPEND mingw_missing ${name})
    endif()
  endforeach()

  file(GLOB_RECURSE mingw_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
  list(FILTER mingw_sources EXCLUDE REGEX "_posix\\.cpp$")
  if(TORVANE_MINGW_POSIX_CXX AND NOT mingw_missing)
    foreach(src ${mingw_sources})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${src})
      # The defines and API level of the Windows build (cmake/mingw-w64.cmake,
      # cmake/windows.cmake); library headers are system headers, so that
      # only warnings of torvane's own code fail the check.
      add_test(NAME mingw_syntax.${rel}
        COMMAND ${TORVANE_MINGW_POSIX_CXX} -std=c++20 -Wall -Wextra -Werror -fsyntax-only
                -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DZIP_STATIC -DBOOST_ALL_NO_LIB
                -DLIBMOSQUITTO_STATIC
                -I ${CMAKE_SOURCE_DIR}/src -isystem ${mingw_inc} ${mingw_lib_flags}
                ${src})
      set_tests_properties(mingw_syntax.${rel} PROPERTIES TIMEOUT 120 LABELS windows_syntax)
    endforeach()
  else()
    add_test(NAME mingw_syntax
      COMMAND ${CMAKE_COMMAND} -E echo
              "x86_64-w64-mingw32-g++-posix or library headers (${mingw_missing}) are missing (scripts/install-deps)")
    set_tests_properties(mingw_syntax PROPERTIES WILL_FAIL ON LABELS windows_syntax)
  endif()
endif()
