# Run by CTest (through the include file meridian_test_suites writes) whenever the test program
# is newer than its list: asks the program for its GoogleTest cases and writes one CTest test per
# suite, which runs every enabled case of that suite in one process.
#
# Input variables: PROGRAM, NAME (the program's name in test names), WORKING_DIR, RESULTS_DIR
# (where each suite writes its GoogleTest XML report), PROPERTIES (CTest properties for every
# suite), OUT (the file to write), MANIFEST (a list of "<test name> <number of cases>" lines that
# scripts/test reads to count the cases of a suite that ended without a report).

execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${PROGRAM} failed (${rc}):\n${listing}\n${listing_errors}")
endif()

# The listing has a line per suite ("Suite." or "Prefix/Suite/0.", perhaps followed by a
# "# TypeParam = ..." comment) and an indented line per case. Disabled suites and cases are not
# run by a suite filter either, so they are not counted.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "(^|/)DISABLED_")
      set(suite "")
    else()
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
    endif()
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endif()
endforeach()

set(properties "")
foreach(p IN LISTS PROPERTIES)
  string(APPEND properties " [==[${p}]==]")
endforeach()
set(script "")
set(manifest "")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  set(test "${NAME}:${suite}")
  string(REPLACE "/" "_" report "${suite}")
  # Larger suites start first, so that a long one does not start last and hold up the end of the
  # run while the other cores are idle.
  string(APPEND script
    "add_test([==[${test}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    " COST ${count_${suite}}"
    " ENVIRONMENT [==[GTEST_OUTPUT=xml:${RESULTS_DIR}/${NAME}/${report}.xml]==]${properties})\n")
  string(APPEND manifest "${test} ${count_${suite}}\n")
endforeach()
file(WRITE "${OUT}" "${script}")
file(WRITE "${MANIFEST}" "${manifest}")
