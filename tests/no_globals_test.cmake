# The layers below the programs keep no mutable state of their own: what a
# call touches, its parameters say. nm on their libraries must show no
# writable data symbol (B/b: zero-filled, D/d: initialised) but the names
# listed here, each with why it cannot be a parameter.
#
#   -DNM=...       the nm program; empty or missing: the test is skipped
#   -DLIBS=a;b;... the static libraries to look at
#
# Without nm it says "nm not found: skipped" (the test's skip pattern); a
# symbol not allowed fails it.

cmake_minimum_required(VERSION 3.25)

set(ALLOWED
    # The SIGBUS handler gets nothing but the faulting address: it finds the
    # mapped stores, and whether it has been put in place, here.
    "(anonymous namespace)::apstMapped"
    "(anonymous namespace)::bBusHandled"
    # Temporary, while the programs move to volumes and stores of their own.
    "stZEMTheVolume"
    "stZEMTheStore")

if(NOT NM OR NOT EXISTS "${NM}")
  message("nm not found: skipped")
  return()
endif()

set(FOUND "")
foreach(lib IN LISTS LIBS)
  execute_process(COMMAND "${NM}" -C --defined-only "${lib}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${lib}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]+ [BbDd] (.+)$")
      set(name "${CMAKE_MATCH_1}")
      # The sanitizers' own markers, one beside each instrumented global
      # (which is judged itself), and their counters.
      if(name MATCHES "^__(odr_asan|asan_|sancov_|ubsan_)")
        continue()
      endif()
      if(NOT name IN_LIST ALLOWED)
        get_filename_component(base "${lib}" NAME)
        list(APPEND FOUND "${base}: ${name}")
      endif()
    endif()
  endforeach()
endforeach()

if(FOUND)
  list(JOIN FOUND "\n  " text)
  message(FATAL_ERROR "writable data outside the allowed list:\n  ${text}")
endif()
message("no writable data but the allowed symbols in ${LIBS}")
