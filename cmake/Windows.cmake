# The Windows build (cross-compiled with mingw-w64, cmake/mingw-w64-x86_64.cmake): the
# command-line tools, the window and their tests. Debian has no mingw builds of GoogleTest, hidapi
# or Qt, so the first two are built here from their sources and Qt is given.
if(NOT ISP_HIDAPI_SOURCE)
  message(FATAL_ERROR "ISP_HIDAPI_SOURCE must name hidapi's source folder (the one holding "
                      "windows/hid.c); scripts/windows-deps.sh fetches Debian's")
endif()
add_library(isp_hidapi STATIC ${ISP_HIDAPI_SOURCE}/windows/hid.c)
target_include_directories(isp_hidapi SYSTEM PUBLIC ${ISP_HIDAPI_SOURCE}/hidapi)
# hidapi's own code is not held to our warnings.
target_compile_options(isp_hidapi PRIVATE -w)
target_link_libraries(isp_hidapi PUBLIC setupapi)

if(ISP_BUILD_TESTS)
  set(ISP_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source folder")
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ISP_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(GTest_FOUND TRUE)
endif()

if(ISP_BUILD_BENCHMARKS)
  message(STATUS "Windows build: the benchmarks are measured on Linux and are left out")
  set(ISP_BUILD_BENCHMARKS OFF)
endif()
# The window needs a Qt 6 for mingw-w64 (Debian has none): ISP_QT_MINGW names its folder or an
# archive of it (.tar.xz, unpacked here once); scripts/build-qt-mingw.sh builds one from Debian's
# source. The host's Qt tools of the same version (qt6-base-dev: moc, rcc, uic) serve the build.
set(ISP_QT_MINGW "" CACHE FILEPATH
    "Windows: Qt 6 for mingw-w64, its folder or a .tar.xz of it (scripts/build-qt-mingw.sh)")
set(ISP_QT_HOST_PATH /usr CACHE PATH "Windows: the host's Qt 6 of the same version (moc, rcc, uic)")
if(ISP_BUILD_GUI AND NOT ISP_QT_MINGW)
  message(WARNING "Windows build: no Qt for mingw-w64 given (-DISP_QT_MINGW=FOLDER or ARCHIVE): "
                  "isp-gui.exe is left out; scripts/build-qt-mingw.sh builds that Qt")
  set(ISP_BUILD_GUI OFF)
elseif(ISP_BUILD_GUI)
  include(${CMAKE_CURRENT_LIST_DIR}/QtMingw.cmake)
  isp_qt_mingw_root(${ISP_QT_MINGW} isp_qt_root)
  list(APPEND CMAKE_PREFIX_PATH ${isp_qt_root})
  set(QT_HOST_PATH ${ISP_QT_HOST_PATH} CACHE PATH "" FORCE)
  set(ISP_QT_MINGW_ROOT ${isp_qt_root})
endif()

# Our programs run with UTF-8 as their code page (the manifest), so that a folder or file named
# with letters beyond ASCII, and such arguments, reach them as the text they use everywhere.
enable_language(RC)
function(isp_windows_program target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/packaging/windows/isp.rc)
endfunction()

# Windows 10 and later; no min/max macros over std::min; one executable with no runtime DLLs
# beside it.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)
add_link_options(-static)
