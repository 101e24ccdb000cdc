# The writable data of a layer's library: every object symbol that lives in
# a section written at run time (.data, .bss and their kin, but not
# .data.rel.ro, which is read-only once the program is loaded) must be one
# of ALLOWED, the state that a signal handler must reach (each such symbol
# says why in a comment where it is defined). Symbols that the compiler or
# a sanitizer adds (their names start with "__" or ".") are not the code's.
#   cmake -DOBJDUMP=... -DLIB=... "-DALLOWED=a;b" -P writable_data_test.cmake
if(NOT OBJDUMP OR NOT EXISTS "${OBJDUMP}")
  message("SKIPPED: no objdump to list the library's symbols")
  return()
endif()
execute_process(COMMAND "${OBJDUMP}" -t -C "${LIB}" OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -t ${LIB} failed: ${rc}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(found "")
foreach(line IN LISTS lines)
  # "0000000000000020 l     O .bss	0000000000000080 (anonymous namespace)::apstMapped"
  if(NOT line MATCHES "^[0-9a-f]+ ......O ([^ \t]+)[ \t]+[0-9a-f]+ (.*)$")
    continue()
  endif()
  set(section "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  if(NOT section MATCHES "^\\.(t?data|t?bss)" OR section MATCHES "^\\.data\\.rel\\.ro")
    continue()
  endif()
  string(REGEX REPLACE "^.*::" "" short "${name}")
  if(short MATCHES "^(__|\\.)")
    continue()
  endif()
  list(FIND ALLOWED "${short}" at)
  if(at EQUAL -1)
    list(APPEND found "${name} (${section})")
  endif()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "writable data in ${LIB}:\n  ${text}")
endif()
