# libzem as another project sees it: cmake --install of the build directory
# BUILD into a scratch prefix, then the example program built against the
# prefix with nothing but what pkg-config zem says (PKG_CONFIG_PATH at the
# prefix), and run. Once against libzem.a, and, with SHARED, once against
# libzem.so: that program must need libzem.so.1 by its soname, and run
# once the loader is shown the prefix.
#   cmake -DBUILD=... -DWORK=... -DVERSION=... -DLIBDIR=lib -DSOURCE=zem_example.cpp
#         -DCXX=c++ "-DFLAGS=..." -DPKG_CONFIG=pkg-config -DSHARED=ON -P lib_test.cmake
file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
set(libdir "${prefix}/${LIBDIR}")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install --prefix failed: ${rc}")
endif()
set(expected include/zem.h ${LIBDIR}/libzem.a ${LIBDIR}/pkgconfig/zem.pc)
if(SHARED)
  list(APPEND expected ${LIBDIR}/libzem.so ${LIBDIR}/libzem.so.1 ${LIBDIR}/libzem.so.${VERSION})
endif()
foreach(f ${expected})
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${prefix}/${f}")
  endif()
endforeach()

# pkg-config with ARGN, on the prefix alone; its output as a list.
function(pkg_config out)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${libdir}/pkgconfig"
                          "${PKG_CONFIG}" ${ARGN} zem
                  OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} zem: status ${rc}: ${err}")
  endif()
  separate_arguments(text UNIX_COMMAND "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

pkg_config(version --modversion)
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config --modversion zem: '${version}', not ${VERSION}")
endif()
pkg_config(flags --cflags --libs)

# The example built as PROGRAM with the link options ARGN around pkg-config's
# flags, the way a project's build would; the warnings that ZEM builds with
# show that the header is clean in another's build too.
function(build program)
  execute_process(COMMAND "${CXX}" ${FLAGS} -Wall -Wextra -Wpedantic -Wshadow -Werror "${SOURCE}"
                          -o "${WORK}/${program}" ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} does not build against the installed libzem (${rc}):\n${out}")
  endif()
endfunction()

# PROGRAM run on a new image in WORK, with the environment ARGN; it says
# what it did and exits 0.
function(expect_runs program)
  file(REMOVE "${WORK}/${program}.img")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${ARGN} "${WORK}/${program}" "${WORK}/${program}.img"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(said "libzem ${VERSION}: made, written, read back and sound, in RAM and in a file\n")
  if(NOT rc EQUAL 0 OR NOT out STREQUAL said)
    message(FATAL_ERROR "${program}: status ${rc}, printed '${out}', said '${err}'")
  endif()
endfunction()

# Static: the linker takes libzem.a where a shared one lies beside it; the
# program then runs with no loader path to the prefix at all.
build(example-static -Wl,-Bstatic ${flags} -Wl,-Bdynamic)
expect_runs(example-static)

if(SHARED)
  build(example-shared ${flags})
  execute_process(COMMAND "${WORK}/example-shared" "${WORK}/none.img"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(rc EQUAL 0 OR NOT err MATCHES "libzem\\.so\\.1")
    message(FATAL_ERROR "example-shared ran without libzem.so.1 on the loader's path: status ${rc}, '${err}'")
  endif()
  expect_runs(example-shared "LD_LIBRARY_PATH=${libdir}")
endif()
file(REMOVE_RECURSE "${WORK}")
