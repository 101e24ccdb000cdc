# The version both programs print with --version, and what `cmake --install`
# installs: the two programs and their manual pages (man/). Both programs
# are linked statically against ZEM's own libraries, so nothing else goes
# with them; libzem, for other programs to link, is installed by
# ZemLibrary.cmake.
include(GNUInstallDirs)

foreach(t zem zemtool)
  target_compile_definitions(${t} PRIVATE ZEM_VERSION="${PROJECT_VERSION}")
endforeach()

install(TARGETS zem zemtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/zem.1 man/zemtool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
