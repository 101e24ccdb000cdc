# The costs of the long tests, which ctest reads after every test program's
# list of discovered tests (tests/CMakeLists.txt has it include this file
# last). ctest -j starts tests costliest first, so a long test starts at once
# instead of landing late and running alone after all the others.
#
# A COST outweighs the times that ctest keeps from earlier runs
# (Testing/Temporary/CTestCostData.txt) for the tests without one, so the
# costs are in the same unit: seconds, as measured with ctest -j 8 on a
# 15-core machine shared with other work. The sanitizer build has a column
# of its own (ZEM_COST_SANITIZED), since what the sanitizers cost differs
# from test to test: in-process file-system work runs about ten times slower
# under them, tests that mostly start programs and copy images about three.
#
# Each row: the test program, a regular expression matching the names of its
# tests, the plain build's cost, the sanitizer build's.
set(zem_costs
    # A case per tear mode and byte count (see test_power_cut.cpp).
    test_power_cut "^Tears/PowerCut\\.EveryWriteOfAPutThatDoesNotFit/" 2.7 22
    test_power_cut "^Tears/PowerCut\\.EveryWriteOfTheSessionWithPut/" 0.8 10.5
    test_power_cut "^Tears/PowerCut\\.EveryWriteOfTheSession/" 0.8 9
    test_power_cut "^PowerCut\\.EveryWriteOfTheTreeSession$" 0.7 5.5
    # A case per fifth of the moments (see test_put_whole.cpp).
    test_put_whole "^Moments/PutWholeKilled\\.AtAnyMomentTheNameIsAbsentOrWhole/" 6 20
    test_signals "^Signals\\.AnOperationHitBySignalIsFinishedOrUndone$" 13 30
    test_check_adversary "^AdversaryRandom\\.SeededDamageOfTheNewKinds" 2.4 18
    test_zemtool_paths "^DotPaths\\.EveryCommandResolvesEveryFormAsItsPlainPath$" 4.6 15.5
    test_loops "^Loops\\.RandomEntryBytesNeverHangOrCrashAWalk$" 6.8 13
    test_closed_descriptors "^ClosedDescriptors\\.NoProgramWritesToItsImageThroughAStandardDescriptor$" 5.2 10
    test_model "^Model\\.RandomRunsAgreeWithTheModel$" 2.4 9.2
    test_zemtool "^ZemtoolRoundTrip\\.GetAndCatOfADamagedFileWriteWhatCanBeReadAndExit1$" 3.9 9.1
    test_read_damage "^ReadDamage\\.EveryFileCheckFlagsFailsCatAndGetNamingIt$" 1.8 8
    test_host_writes "^HostWrites\\.EveryDestinationUnderEveryFaultIsWholeOrAsItWas$" 3.6 7.8)

set(zem_column 2)
if(ZEM_COST_SANITIZED)
  set(zem_column 3)
endif()
list(LENGTH zem_costs zem_count)
math(EXPR zem_last "${zem_count} - 1")
foreach(zem_at RANGE 0 ${zem_last} 4)
  math(EXPR zem_pattern_at "${zem_at} + 1")
  math(EXPR zem_cost_at "${zem_at} + ${zem_column}")
  list(GET zem_costs ${zem_at} zem_program)
  list(GET zem_costs ${zem_pattern_at} zem_pattern)
  list(GET zem_costs ${zem_cost_at} zem_cost)
  # A program not built yet has no list; its tests cannot run either.
  if(NOT DEFINED ${zem_program}_TESTS)
    continue()
  endif()
  set(zem_found 0)
  foreach(zem_test IN LISTS ${zem_program}_TESTS)
    if(zem_test MATCHES "${zem_pattern}")
      set_tests_properties("${zem_test}" PROPERTIES COST ${zem_cost})
      set(zem_found 1)
    endif()
  endforeach()
  # A test renamed would lose its cost without a word.
  if(NOT zem_found)
    message(WARNING "tests/test_costs.cmake: no test of ${zem_program} matches ${zem_pattern}")
  endif()
endforeach()
