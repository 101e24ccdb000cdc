# libzem: the store, the file system, the check and the inspector as one
# library that other programs link (a firmware project's host tests, a test
# rig that makes, reads and checks images), static and, where the platform
# has shared libraries, shared; with the one header zem.h and zem.pc for
# pkg-config. Both are made from the same objects that the programs link.

option(ZEM_SHARED "Build and install libzem.so besides libzem.a" ON)
get_property(ZEM_CAN_SHARE GLOBAL PROPERTY TARGET_SUPPORTS_SHARED_LIBS)
if(ZEM_SHARED AND ZEM_CAN_SHARE)
  set(ZEM_BUILD_SHARED ON)
else()
  set(ZEM_BUILD_SHARED OFF)
endif()

# The layers that go in, in the order their headers build on one another.
set(ZEM_LIBRARY_LAYERS zem_sim zem_fs zem_inspect zem_check)
# The headers a user of the library sees; what they include with quotes
# comes in with them. check/check_internal.h stays out: it is the check's
# own.
set(ZEM_PUBLIC_HEADERS sim/zem_print.h sim/zem_result.h sim/zem_store.h sim/zem_sim.h fs/zem_defs.h fs/zem_reclaim.h
                       fs/zem_index.h
                       fs/zem_volume.h fs/zem_sector.h fs/zem.h fs/zem_walk.h fs/zem_tree.h check/zem_check.h
                       inspect/zem_debug.h)

# A shared object needs position-independent code. The programs link these
# same objects (statically), so that one build serves both. Without
# -fno-semantic-interposition GCC takes every function here for one that
# another shared object may replace at load time and stops inlining calls
# between them, which the programs would pay for; nothing here is meant to
# be replaced so.
set_target_properties(${ZEM_LIBRARY_LAYERS} PROPERTIES POSITION_INDEPENDENT_CODE ON)
foreach(layer ${ZEM_LIBRARY_LAYERS})
  target_compile_options(${layer} PRIVATE -fno-semantic-interposition)
endforeach()

set(ZEM_LIBRARY_OBJECTS "")
foreach(layer ${ZEM_LIBRARY_LAYERS})
  list(APPEND ZEM_LIBRARY_OBJECTS $<TARGET_OBJECTS:${layer}>)
endforeach()
# Where the headers above find the ones they include.
set(ZEM_LIBRARY_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/sim ${CMAKE_CURRENT_SOURCE_DIR}/fs
                     ${CMAKE_CURRENT_SOURCE_DIR}/inspect ${CMAKE_CURRENT_SOURCE_DIR}/check)

# The one header, written anew whenever a header it is made of changes.
set(ZEM_HEADER_DIR ${PROJECT_BINARY_DIR}/include)
set(ZEM_HEADER ${ZEM_HEADER_DIR}/zem.h)
set(ZEM_HEADER_SOURCES "")
foreach(dir ${ZEM_LIBRARY_DIRS})
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  list(APPEND ZEM_HEADER_SOURCES ${headers})
endforeach()
list(TRANSFORM ZEM_PUBLIC_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE ZEM_PUBLIC_HEADER_PATHS)
add_custom_command(
  OUTPUT ${ZEM_HEADER}
  COMMAND ${CMAKE_COMMAND} -DOUT=${ZEM_HEADER} "-DHEADERS=${ZEM_PUBLIC_HEADER_PATHS}" "-DDIRS=${ZEM_LIBRARY_DIRS}"
          -DROOT=${CMAKE_CURRENT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/ZemSingleHeader.cmake
  DEPENDS ${ZEM_HEADER_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/ZemSingleHeader.cmake
  COMMENT "Writing the single header of libzem"
  VERBATIM)
add_custom_target(zem_header ALL DEPENDS ${ZEM_HEADER})

# Both libraries are called libzem; the target names differ from the
# console's (zem). They are built in lib/ of the build directory.
add_library(zem_library STATIC ${ZEM_LIBRARY_OBJECTS})
set(ZEM_LIBRARY_TARGETS zem_library)
if(ZEM_BUILD_SHARED)
  add_library(zem_library_shared SHARED ${ZEM_LIBRARY_OBJECTS})
  # The soname carries the major version: a program linked against 1.x
  # loads any later 1.x.
  set_target_properties(zem_library_shared PROPERTIES VERSION ${PROJECT_VERSION}
                                                      SOVERSION ${PROJECT_VERSION_MAJOR})
  list(APPEND ZEM_LIBRARY_TARGETS zem_library_shared)
endif()
set_target_properties(${ZEM_LIBRARY_TARGETS} PROPERTIES OUTPUT_NAME zem
                      ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
                      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
foreach(t ${ZEM_LIBRARY_TARGETS})
  add_dependencies(${t} zem_header)
endforeach()

# zem.pc finds the prefix from its own place, so that a tree installed with
# DESTDIR or moved elsewhere still builds against itself.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZEM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ZEM_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(ZEM_PC_PREFIX "\${pcfiledir}/${up}")
  set(ZEM_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZEM_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZEM_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/zem.pc.in ${PROJECT_BINARY_DIR}/zem.pc @ONLY)

install(TARGETS ${ZEM_LIBRARY_TARGETS} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${ZEM_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/zem.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
