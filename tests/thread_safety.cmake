# Lock contracts: every source file of src/ is compiled by clang with
# -Wthread-safety -Werror (syntax and types only, nothing is linked; clang's
# -Wall -Wextra come along, so its warnings fail as GCC's do), so a
# field read without its GUARDED_BY lock, or a function called without the
# lock its REQUIRES names, fails the test run. The annotations come from
# platform/thread_annotations.h and the Mutex types of platform/mutex.h.
if(NOT WIN32)
  find_program(TORVANE_CLANGXX clang++)
  find_package(PkgConfig QUIET)
  set(tsa_lib_flags "")
  if(PkgConfig_FOUND)
    execute_process(COMMAND pkg-config --cflags re2 libzip fmt hiredis libcurl nlohmann_json
      OUTPUT_VARIABLE tsa_pc OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE tsa_pc_rc)
    if(tsa_pc_rc EQUAL 0)
      separate_arguments(tsa_lib_flags UNIX_COMMAND "${tsa_pc}")
    endif()
  endif()
  file(GLOB_RECURSE tsa_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
  list(FILTER tsa_sources EXCLUDE REGEX "_windows\\.cpp$")
  if(TORVANE_CLANGXX)
    foreach(src ${tsa_sources})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${src})
      # clang 14 with libstdc++ 12 lacks std::source_location; the fuzz
      # build's stand-in supplies it.
      add_test(NAME thread_safety.${rel}
        COMMAND ${TORVANE_CLANGXX} -std=c++20 -fsyntax-only -Wall -Wextra -Wthread-safety -Werror
                -include ${CMAKE_SOURCE_DIR}/fuzz/compat_source_location.h
                -I ${CMAKE_SOURCE_DIR}/src ${tsa_lib_flags} ${src})
      set_tests_properties(thread_safety.${rel} PROPERTIES TIMEOUT 120 LABELS lock_contracts)
    endforeach()
  else()
    add_test(NAME thread_safety
      COMMAND ${CMAKE_COMMAND} -E echo "clang++ is missing (scripts/install-deps)")
    set_tests_properties(thread_safety PROPERTIES WILL_FAIL ON LABELS lock_contracts)
  endif()
endif()
