# The Debian package: `cpack -G DEB` in the build folder. Holds the executables, the man page
# of isp, the udev rule and, when the window is built, isp-gui with its desktop entry and icon.
include(GNUInstallDirs)

install(TARGETS isp isp-pack isp-devsim isp-langserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian wants man pages compressed, without a time stamp in the archive.
set(isp_man ${PROJECT_BINARY_DIR}/packaging/isp.1.gz)
add_custom_command(OUTPUT ${isp_man}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/isp.1 > ${isp_man}
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/isp.1 VERBATIM)
add_custom_target(isp_man_page ALL DEPENDS ${isp_man})
install(FILES ${isp_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-isp.rules DESTINATION lib/udev/rules.d)

set(CPACK_PACKAGE_NAME isp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "isp maintainers <isp@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "installs firmware into alarm and security devices through their boot loader")
set(CPACK_PACKAGE_INSTALL_DIRECTORY isp)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(ISP_BUILD_TESTS)
  add_test(NAME Packaging.DebianPackage
           COMMAND ${CMAKE_COMMAND} -DBIN=${PROJECT_BINARY_DIR} -DCPACK=${CMAKE_CPACK_COMMAND}
                   -DWITH_GUI=$<TARGET_EXISTS:isp-gui> -P
                   ${PROJECT_SOURCE_DIR}/packaging/check_deb.cmake)
  # It installs the whole build: nothing else may be writing it meanwhile.
  set_tests_properties(Packaging.DebianPackage PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
endif()
