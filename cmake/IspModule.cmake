# The files of one operating system in a list of sources: posix_*.cpp everywhere but on
# Windows, win32_*.cpp only there.
function(isp_os_sources var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "/posix_[^/]*$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "/win32_[^/]*$")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# isp_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [POSIX_TESTS <files>...])
# POSIX_TESTS: test files tied to POSIX by nature (pseudo-terminals, device nodes), left out of
# the Windows build.
# One static library per subsystem folder from its *.cpp files (tests excluded), and, when the
# folder has *_test.cpp files, one test executable <name>_tests registered with CTest.
function(isp_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;POSIX_TESTS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM srcs ${tests} "")
  isp_os_sources(srcs)
  isp_os_sources(tests)
  if(WIN32)
    foreach(t ${ARG_POSIX_TESTS})
      list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/${t})
    endforeach()
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(ISP_BUILD_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} isp_testsupport ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "ISP_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
