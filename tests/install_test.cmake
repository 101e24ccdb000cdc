# cmake --install of the build directory BUILD, into a prefix and again into
# a staging DESTDIR: both programs and both manual pages land where a
# packager expects them, and the installed programs print VERSION.
#   cmake -DBUILD=... -DWORK=... -DVERSION=... -P install_test.cmake
file(REMOVE_RECURSE "${WORK}")

function(expect_installed root)
  foreach(f bin/zem bin/zemtool share/man/man1/zem.1 share/man/man1/zemtool.1)
    if(NOT EXISTS "${root}/${f}")
      message(FATAL_ERROR "not installed: ${root}/${f}")
    endif()
  endforeach()
  foreach(p zem zemtool)
    execute_process(COMMAND "${root}/bin/${p}" --version WORKING_DIRECTORY "${WORK}"
                    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT out STREQUAL "${p} ${VERSION}\n")
      message(FATAL_ERROR "${root}/bin/${p} --version: status ${rc}, printed '${out}'")
    endif()
  endforeach()
endfunction()

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${WORK}/prefix"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install --prefix failed: ${rc}")
endif()
expect_installed("${WORK}/prefix")

execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${WORK}/stage"
                        "${CMAKE_COMMAND}" --install "${BUILD}" --prefix /usr/local
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install with DESTDIR failed: ${rc}")
endif()
expect_installed("${WORK}/stage/usr/local")

if(EXISTS "${WORK}/zem.dat")
  message(FATAL_ERROR "--version made a store")
endif()
file(REMOVE_RECURSE "${WORK}")
