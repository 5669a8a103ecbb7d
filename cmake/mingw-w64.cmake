# Cross-compiling for 64-bit Windows with Debian's MinGW-w64, POSIX thread
# model (std::thread and std::mutex come from winpthreads).
#
# Libraries built for Windows live in one prefix: TORVANE_WIN_PREFIX in the
# environment, else build-win/deps/prefix beside this file's folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TORVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TORVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TORVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TORVANE_MINGW}-windres)
set(CMAKE_AR ${TORVANE_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TORVANE_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

if(DEFINED ENV{TORVANE_WIN_PREFIX})
  set(TORVANE_WIN_PREFIX $ENV{TORVANE_WIN_PREFIX})
else()
  get_filename_component(TORVANE_WIN_PREFIX ${CMAKE_CURRENT_LIST_DIR}/../build-win/deps/prefix ABSOLUTE)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${TORVANE_MINGW} ${TORVANE_WIN_PREFIX})
set(CMAKE_PREFIX_PATH ${TORVANE_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the Windows libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${TORVANE_WIN_PREFIX}/lib/pkgconfig:/usr/${TORVANE_MINGW}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows 10 API level; static archives only.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(BUILD_SHARED_LIBS OFF CACHE BOOL "")

# Cross-built tests run under Wine (CTest and try_run use this).
get_filename_component(_torvane_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_torvane_root}/scripts/wine-run)
