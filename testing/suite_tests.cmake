# Registers a test program's tests with ctest one suite an entry (`cmake -P`,
# after each link of the program; vantory_suite_tests in the top-level
# CMakeLists.txt). A test process costs 0.03-0.19 s of CPU before
# and after its test (the libraries' load and binding, the sanitizers' start,
# LeakSanitizer's scan at exit), which one process a suite pays once.
#
# In: PROGRAM (the executable), LABEL (its name), WORKDIR, XML_DIR (where each
# entry writes GoogleTest's XML report, from which scripts/run-tests names
# the skipped tests), OUT (the ctest script written), FIRST_TIMEOUT; and
# PROPERTIES (more properties of every entry, "NAME value" pairs apart by
# spaces, values without spaces), optional.
#
# An entry is "<label>/<suite>", runs `PROGRAM --gtest_filter=<suite>.*` and
# may take FIRST_TIMEOUT for its first test and 60 s for each further one (at
# most 1,200 s, or FIRST_TIMEOUT when that is more). It sets no skip
# expression: ctest would then count a suite with one skipped test as
# skipped whatever its others did.

foreach(input IN ITEMS PROGRAM LABEL WORKDIR XML_DIR OUT FIRST_TIMEOUT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "suite_tests.cmake: ${input} is not set")
  endif()
endforeach()
set(most 1200)
if(FIRST_TIMEOUT GREATER most)
  set(most ${FIRST_TIMEOUT})
endif()

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  TIMEOUT 60
  RESULT_VARIABLE listed
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors)
if(NOT listed EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "cannot list the tests of ${PROGRAM} (${listed}):\n${listing}${listing_errors}")
endif()

# The listing: a suite's line ("Suite." or "Prefix/Suite.  # TypeParam = ..."),
# then its tests, each indented by two spaces.
# Parameters' comments (which may hold any text) go before the split.
string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND suite)
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(script "# made by testing/suite_tests.cmake from ${PROGRAM}'s test list\n")
foreach(suite IN LISTS suites)
  if(suite MATCHES "^DISABLED_" OR count_${suite} EQUAL 0)
    continue()
  endif()
  math(EXPR timeout "${FIRST_TIMEOUT} + 60 * (${count_${suite}} - 1)")
  if(timeout GREATER most)
    set(timeout ${most})
  endif()
  string(REPLACE "/" "_" report "${suite}")
  set(name "${LABEL}/${suite}")
  string(APPEND script
    "add_test([=[${name}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${suite}.*]=]"
    " [=[--gtest_output=xml:${XML_DIR}/${LABEL}.${report}.xml]=])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKDIR}]=]"
    " TIMEOUT ${timeout} LABELS [=[${LABEL}]=] ${PROPERTIES})\n")
endforeach()
file(WRITE "${OUT}.new" "${script}")
file(RENAME "${OUT}.new" "${OUT}")
