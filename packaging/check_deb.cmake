# Builds the Debian package of the build folder BIN into a folder of its own and checks what it
# holds. WITH_GUI: isp-gui is built, so its window, desktop entry and icon belong in it.
set(out ${BIN}/packaging/check-deb)
file(REMOVE_RECURSE ${out})
execute_process(COMMAND ${CPACK} -G DEB --config ${BIN}/CPackConfig.cmake -B ${out}
                WORKING_DIRECTORY ${BIN} RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${log}")
endif()
file(GLOB debs ${out}/*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one package in ${out}, found ${n}")
endif()
execute_process(COMMAND dpkg-deb -c ${debs} OUTPUT_VARIABLE files RESULT_VARIABLE rc)
execute_process(COMMAND dpkg-deb -f ${debs} Package Version Depends OUTPUT_VARIABLE fields)
set(wanted ./usr/lib/udev/rules.d/60-isp.rules ./usr/share/doc/isp/copyright
           ./usr/share/doc/isp/changelog.gz ./usr/share/bash-completion/completions/isp
           ./etc/isp/ports/)
set(programs isp isp-pack isp-devsim isp-langserver)
if(WITH_GUI)
  list(APPEND programs isp-gui)
  list(APPEND wanted ./usr/share/applications/isp-gui.desktop
       ./usr/share/icons/hicolor/128x128/apps/isp-gui.png
       ./usr/share/bash-completion/completions/isp-gui)
endif()
# Every program with its man page.
foreach(p ${programs})
  list(APPEND wanted ./usr/bin/${p} ./usr/share/man/man1/${p}.1.gz)
endforeach()
foreach(f ${wanted})
  string(FIND "${files}" " ${f}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${f} is missing from the package:\n${files}")
  endif()
endforeach()
foreach(field "Package: isp" "Version: " "Depends: ")
  string(FIND "${fields}" "${field}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the control file lacks ${field}:\n${fields}")
  endif()
endforeach()
# Debian's own checks: no error and no warning.
if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --fail-on error,warning --tag-display-limit 0 ${debs}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE lint ERROR_VARIABLE lint)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lintian finds fault with the package:\n${lint}")
  endif()
else()
  message(STATUS "lintian is not installed: the package's own checks were not run")
endif()
file(REMOVE_RECURSE ${out})
