# Run after a test program is linked: lists its GoogleTest suites and writes one CTest test per
# suite (the program run with --gtest_filter=Suite.*). A sanitizer build's test program costs
# about half a second of start and exit on top of its tests, so one process per suite instead of
# one per test takes less than half the CPU time in all; GoogleTest's output still names every case.
#
# Inputs: TEST_EXECUTABLE, CTEST_FILE (written), LABEL, TIMEOUT, WORKING_DIRECTORY.
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE rc
  TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}${listing_err}")
endif()

set(content "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite line is "Suite." (maybe followed by a comment); case lines are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES LABELS ${LABEL} TIMEOUT ${TIMEOUT}
      WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
