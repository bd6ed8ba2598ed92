# The Debian package: `cpack -G DEB` in the build folder. Holds the executables with a man page
# each, bash completion, the udev rule, the port alias folder, the copyright file and the
# changelog and, when the window is built, isp-gui with its desktop entry and icon.
include(GNUInstallDirs)

set(ISP_PACKAGE_MAINTAINER "isp maintainers <isp-maintainers@example.org>"
    CACHE STRING "Maintainer of the Debian package: Name <e-mail>")
set(ISP_PACKAGE_COPYRIGHT "${PROJECT_SOURCE_DIR}/packaging/copyright.in"
    CACHE FILEPATH "The package's copyright file (@ISP_PACKAGE_MAINTAINER@ is filled in)")

install(TARGETS isp isp-pack isp-devsim isp-langserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian wants man pages and the changelog compressed, without a time stamp in the archive.
set(isp_pages isp isp-pack isp-devsim isp-langserver)
set(isp_programs_completed isp)
if(TARGET isp-gui)
  list(APPEND isp_pages isp-gui)
  list(APPEND isp_programs_completed isp-gui)
endif()
set(isp_packaging ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${isp_packaging})
set(isp_gzipped)
foreach(page ${isp_pages})
  set(gz ${isp_packaging}/${page}.1.gz)
  add_custom_command(OUTPUT ${gz} COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/${page}.1 > ${gz}
                     DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${page}.1 VERBATIM)
  list(APPEND isp_gzipped ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${isp_packaging}/changelog @ONLY)
configure_file(${ISP_PACKAGE_COPYRIGHT} ${isp_packaging}/copyright @ONLY)
add_custom_command(OUTPUT ${isp_packaging}/changelog.gz
                   COMMAND gzip -9n -c ${isp_packaging}/changelog > ${isp_packaging}/changelog.gz
                   DEPENDS ${isp_packaging}/changelog VERBATIM)
add_custom_target(isp_package_files ALL DEPENDS ${isp_gzipped} ${isp_packaging}/changelog.gz)
install(FILES ${isp_packaging}/changelog.gz ${isp_packaging}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-isp.rules DESTINATION lib/udev/rules.d)
# bash completion loads a command's file when the command is first completed: one for each.
foreach(program ${isp_programs_completed})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/isp.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
endforeach()
# The port alias folder the tool reads by default; the station links COMn to its devices there.
install(DIRECTORY DESTINATION /etc/isp/ports)

set(CPACK_PACKAGE_NAME isp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ISP_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ISP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "installs firmware into alarm and security devices through their boot loader")
# The extended description; CPack puts the summary before it and indents its lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "isp programs control panels, keypads, communication modules and RS-485
expanders with the firmware carried inside the tool, over a serial port or
USB HID. Service technicians use its window (isp-gui) or its terminal front
end; production lines run it with a port number and a mode word, read its
exit code, its JSON events or its log, and program gangs of ports at once.

isp-pack packs firmware into the tools. isp-devsim simulates a device on a
pseudo-terminal or a socket, and isp-langserver answers permission requests,
for trying the tools without hardware.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY isp)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

find_program(ISP_LINTIAN lintian)
if(ISP_BUILD_TESTS)
  add_test(NAME Packaging.DebianPackage
           COMMAND ${CMAKE_COMMAND} -DBIN=${PROJECT_BINARY_DIR} -DCPACK=${CMAKE_CPACK_COMMAND}
                   -DWITH_GUI=$<TARGET_EXISTS:isp-gui> -DLINTIAN=${ISP_LINTIAN} -P
                   ${PROJECT_SOURCE_DIR}/packaging/check_deb.cmake)
  # It installs the whole build: nothing else may be writing it meanwhile.
  set_tests_properties(Packaging.DebianPackage PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
  add_test(NAME Packaging.BashCompletion
           COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/completion_test.sh)
endif()
