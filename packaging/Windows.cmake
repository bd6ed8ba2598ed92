# The Windows release: `cpack -G ZIP` in the cross build's folder makes
# isp-<version>-windows-x64.zip with isp.exe, isp-pack.exe, the README and the licences of what
# the executables carry inside (hidapi, the mingw-w64 runtime, GCC's runtime libraries).
foreach(program isp isp-pack isp-link-timing)
  isp_windows_program(${program})
endforeach()

install(TARGETS isp isp-pack RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
install(FILES ${ISP_HIDAPI_SOURCE}/LICENSE.txt DESTINATION LICENSES RENAME hidapi-LICENSE.txt)
install(FILES ${ISP_HIDAPI_SOURCE}/LICENSE-bsd.txt DESTINATION LICENSES RENAME hidapi-LICENSE-bsd.txt)
foreach(doc mingw-w64-x86-64-dev gcc-mingw-w64-base)
  if(EXISTS /usr/share/doc/${doc}/copyright)
    install(FILES /usr/share/doc/${doc}/copyright DESTINATION LICENSES RENAME ${doc}-copyright.txt)
  endif()
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME isp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME isp-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
