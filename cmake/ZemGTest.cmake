# GoogleTest for the tests: the system's installed GTest when there is one,
# otherwise built from its sources (Debian's `googletest` package puts them in
# /usr/src/googletest). ZEM_GTEST_FROM_SOURCE forces the source build even
# when an installed GTest exists, so a machine with libgtest-dev can still try
# the path a fresh machine takes. When neither is there, ZEM_GTEST_FOUND stays
# OFF: the tests are left out and the programs build as before.
#
# Defines GTest::gtest and GTest::gtest_main either way.

option(ZEM_GTEST_FROM_SOURCE "Build GoogleTest from ZEM_GTEST_SOURCE even when an installed GTest exists" OFF)
set(ZEM_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's source tree, for when no GTest is installed")

set(ZEM_GTEST_FOUND OFF)
if(NOT ZEM_GTEST_FROM_SOURCE)
  find_package(GTest QUIET)
  if(TARGET GTest::gtest AND TARGET GTest::gtest_main)
    set(ZEM_GTEST_FOUND ON)
    message(STATUS "GoogleTest: installed (${GTest_DIR}${GTEST_INCLUDE_DIRS})")
  endif()
endif()

if(NOT ZEM_GTEST_FOUND AND EXISTS "${ZEM_GTEST_SOURCE}/CMakeLists.txt")
  # Only the test framework itself: no gmock, nothing installed with ZEM.
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory("${ZEM_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  # ZEM's own warning flags and -Werror are for ZEM's code, not for a
  # framework built from whatever version the machine carries.
  foreach(t gtest gtest_main)
    target_compile_options(${t} PRIVATE -w)
    if(NOT TARGET GTest::${t})  # older sources do not name them so
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
  set(ZEM_GTEST_FOUND ON)
  message(STATUS "GoogleTest: built from ${ZEM_GTEST_SOURCE}")
endif()

if(NOT ZEM_GTEST_FOUND)
  message(NOTICE "GoogleTest not found, tests left out: install Debian's googletest (sources) or libgtest-dev package")
endif()
