# isp-gui.exe: a window program (no console of its own; one it was started from still gets its
# hint and last line), run beside the Qt DLLs it was built against. They stay separate files, as
# Qt's licence (LGPL) asks: anyone may put a Qt of their own build in their place.
set_target_properties(isp-gui PROPERTIES WIN32_EXECUTABLE ON)
isp_windows_program(isp-gui)

# What isp-gui.exe loads: the Qt libraries, the window system's platform plugin (and the
# offscreen one for --screenshot), and the mingw-w64 runtime the Qt DLLs import (our own
# executables carry theirs inside).
set(isp_qt_dlls Qt6Core Qt6Gui Qt6Widgets)
list(TRANSFORM isp_qt_dlls PREPEND ${ISP_QT_MINGW_ROOT}/bin/)
list(TRANSFORM isp_qt_dlls APPEND .dll)
set(isp_qt_platforms ${ISP_QT_MINGW_ROOT}/plugins/platforms/qwindows.dll
    ${ISP_QT_MINGW_ROOT}/plugins/platforms/qoffscreen.dll)
# The runtime is copied without its debugging sections (a tenth of the size).
set(isp_mingw_runtime_dir ${CMAKE_CURRENT_BINARY_DIR}/runtime)
set(isp_mingw_runtime)
set(isp_mingw_runtime_given)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    message(FATAL_ERROR "${dll} of the mingw-w64 compiler not found; the Qt DLLs need it")
  endif()
  get_filename_component(found ${found} REALPATH)
  list(APPEND isp_mingw_runtime_given ${found})
  list(APPEND isp_mingw_runtime ${isp_mingw_runtime_dir}/${dll})
endforeach()

# The same beside the executables in the build folder, so that the window and its tests run
# from there as from the release.
set(isp_gui_runtime_stamp ${CMAKE_CURRENT_BINARY_DIR}/qt-runtime.stamp)
add_custom_command(
  OUTPUT ${isp_gui_runtime_stamp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${isp_mingw_runtime_dir}
  COMMAND ${CMAKE_COMMAND} -E copy ${isp_mingw_runtime_given} ${isp_mingw_runtime_dir}
  COMMAND ${CMAKE_STRIP} --strip-debug ${isp_mingw_runtime}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${isp_qt_dlls} ${ISP_QT_MINGW_ROOT}/bin/Qt6Test.dll
          ${isp_mingw_runtime} ${CMAKE_CURRENT_BINARY_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/platforms
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${isp_qt_platforms}
          ${CMAKE_CURRENT_BINARY_DIR}/platforms
  COMMAND ${CMAKE_COMMAND} -E touch ${isp_gui_runtime_stamp}
  DEPENDS ${isp_qt_dlls} ${isp_qt_platforms} ${isp_mingw_runtime_given}
  COMMENT "Qt DLLs and the mingw-w64 runtime beside isp-gui.exe")
add_custom_target(isp_gui_runtime ALL DEPENDS ${isp_gui_runtime_stamp})
add_dependencies(isp-gui isp_gui_runtime)

# The release zip: the window with what it loads, and the licences of Qt and of the fonts it
# carries inside.
install(TARGETS isp-gui RUNTIME DESTINATION .)
install(FILES ${isp_qt_dlls} ${isp_mingw_runtime} DESTINATION .)
install(FILES ${isp_qt_platforms} DESTINATION platforms)
install(DIRECTORY ${ISP_QT_MINGW_ROOT}/LICENSES/ DESTINATION LICENSES/Qt)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/Qt-NOTICE.txt DESTINATION LICENSES/Qt RENAME README.txt)
if(EXISTS /usr/share/doc/fonts-dejavu-core/copyright)
  install(FILES /usr/share/doc/fonts-dejavu-core/copyright DESTINATION LICENSES
          RENAME fonts-dejavu-copyright.txt)
endif()
