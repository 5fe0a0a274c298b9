# Script mode (cmake -P), run after a test program links: lists its cases and writes one ctest
# entry per GoogleTest suite, which runs that suite's cases in one process.
#   PROGRAM   the test program
#   OUT       the ctest file to write (included by the test folder's CTestTestfile)
#   WORKDIR   the folder each entry runs in
#   TIMEOUT   the limit of one case; an entry of N cases gets N times it, at most 600 s unless
#             one case alone is given longer
#   LABELS    the entries' labels, separated by '|'
#   SERIAL    ON: every entry runs with no other test beside it
# and, for the programs of the GTK backend (each entry on a virtual display of its own):
#   EMULATOR  the command each entry runs the program under (scripts/with-display)
#   ENV       one NAME=VALUE the entries run with (the sanitizer's suppressions)
#   CASE_COST the cost of one case, for ctest's order on a fresh clone (1 unless told)
#   LIMIT     the most an entry of many cases is given (600 s unless told)
#   SCREEN    SUITE|WIDTHxHEIGHTxDEPTH: that suite's display has this size
#   EACH_CASE the suites (separated by '|') whose cases still get a process each
#   PROCESSORS the processors one entry counts for against ctest's -j (1 unless told)
#
# A process start of a sanitized program that links the GTK and WebKit libraries costs about half
# a second of CPU (the loader's relocations and LeakSanitizer's exit scan), which was half of the
# dev suite's time when every case ran on its own. Cases of one suite share their fixture's
# assumptions, so they run together; suites still get processes of their own. A program whose
# cases must not share a process uses vessa_test's EACH_CASE.

cmake_minimum_required(VERSION 3.25)

foreach(required PROGRAM OUT WORKDIR TIMEOUT LABELS)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "VessaSuites.cmake: ${required} is not set")
  endif()
endforeach()

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                TIMEOUT 120
                RESULT_VARIABLE status
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the cases of ${PROGRAM} failed (${status}):\n${listing}\n${errors}")
endif()

# The listing is "Suite." (with "  # TypeParam = ..." for a typed suite), then each case indented
# by two spaces. Anything else means the format changed, and a suite could go missing unseen.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(current)
foreach(line IN LISTS lines)
  # gtest_main says where main() came from before anything else.
  if(line STREQUAL "" OR line MATCHES "^Running main\\(\\) from ")
    continue()
  endif()
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
    set(current "${CMAKE_MATCH_1}")
    list(APPEND suites "${current}")
    set(count_${current} 0)
    set(cases_${current})
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)" AND current)
    math(EXPR count_${current} "${count_${current}} + 1")
    list(APPEND cases_${current} "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "unexpected line in the case listing of ${PROGRAM}: '${line}'")
  endif()
endforeach()

string(REPLACE "|" ";" labels "${LABELS}")
if(NOT DEFINED CASE_COST)
  set(CASE_COST 1)
endif()
if(NOT DEFINED LIMIT)
  set(LIMIT 600)
endif()
if(NOT DEFINED PROCESSORS)
  set(PROCESSORS 1)
endif()
string(REPLACE "|" ";" each_case "${EACH_CASE}")
set(screen_suite)
if(SCREEN)
  string(REPLACE "|" ";" screen "${SCREEN}")
  list(GET screen 0 screen_suite)
  list(GET screen 1 screen_size)
  if(NOT screen_suite IN_LIST suites)
    message(FATAL_ERROR "${PROGRAM} has no suite ${screen_suite} for its screen")
  endif()
endif()
foreach(suite IN LISTS each_case)
  if(NOT suite IN_LIST suites)
    message(FATAL_ERROR "${PROGRAM} has no suite ${suite} to run a case to a process")
  endif()
endforeach()
set(command "")
if(EMULATOR)
  set(command "[==[${EMULATOR}]==] ")
endif()

# One entry: `filter` picks its cases, `cases` is how many.
function(add_entry name filter cases suite)
  math(EXPR limit "${TIMEOUT} * ${cases}")
  if(limit GREATER LIMIT)
    set(limit ${LIMIT})
  endif()
  if(limit LESS TIMEOUT)
    set(limit ${TIMEOUT})
  endif()
  math(EXPR cost "${CASE_COST} * ${cases}")
  string(APPEND script
         "add_test([=[${name}]=] ${command}[==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
         "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
         " TIMEOUT ${limit} COST ${cost} PROCESSORS ${PROCESSORS} LABELS [==[${labels}]==]")
  if(ENV)
    string(APPEND script " ENVIRONMENT [==[${ENV}]==]")
  endif()
  if(suite STREQUAL screen_suite)
    string(APPEND script " ENVIRONMENT_MODIFICATION [==[VESSA_XVFB_SCREEN=set:${screen_size}]==]")
  endif()
  if(SERIAL)
    string(APPEND script " RUN_SERIAL TRUE")
  endif()
  string(APPEND script ")\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

set(script "")
foreach(suite IN LISTS suites)
  if(suite IN_LIST each_case)
    foreach(case IN LISTS cases_${suite})
      add_entry("${suite}.${case}" "${suite}.${case}" 1 "${suite}")
    endforeach()
  elseif(count_${suite} GREATER 0)
    add_entry("${suite}.*" "${suite}.*" ${count_${suite}} "${suite}")
  endif()
endforeach()
if(script STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lists no test cases")
endif()
file(WRITE "${OUT}" "${script}")
