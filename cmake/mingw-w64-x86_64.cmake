# Cross-compiling for 64-bit Windows with Debian's mingw-w64 GCC (the POSIX thread model, for
# std::thread): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(isp_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${isp_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${isp_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${isp_mingw}-windres)
set(CMAKE_AR ${isp_mingw}-gcc-ar-posix CACHE FILEPATH "ar")
set(CMAKE_RANLIB ${isp_mingw}-gcc-ranlib-posix CACHE FILEPATH "ranlib")
set(CMAKE_STRIP ${isp_mingw}-strip CACHE FILEPATH "strip")

set(CMAKE_FIND_ROOT_PATH /usr/${isp_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Tests run under Wine, through a wrapper that takes the carriage returns out of what they print
# (test discovery would keep them in the names).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
