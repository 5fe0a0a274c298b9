# Script mode (cmake -P), run after a test program links: lists its cases and writes one ctest
# entry per GoogleTest suite, which runs that suite's cases in one process.
#   PROGRAM   the test program
#   OUT       the ctest file to write (included by the test folder's CTestTestfile)
#   WORKDIR   the folder each entry runs in
#   TIMEOUT   the limit of one case; an entry of N cases gets N times it, at most 600 s unless
#             one case alone is given longer
#   LABELS    the entries' labels, separated by '|'
#   SERIAL    ON: every entry runs with no other test beside it
#
# A process start of a sanitized program that links the GTK and WebKit libraries costs about half
# a second of CPU (the loader's relocations and LeakSanitizer's exit scan), which was half of the
# dev suite's time when every case ran on its own. Cases of one suite share their fixture's
# assumptions, so they run together; suites still get processes of their own. A program whose
# cases must not share a process uses vessa_test's EACH_CASE.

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
  elseif(line MATCHES "^  [A-Za-z0-9_/]" AND current)
    math(EXPR count_${current} "${count_${current}} + 1")
  else()
    message(FATAL_ERROR "unexpected line in the case listing of ${PROGRAM}: '${line}'")
  endif()
endforeach()

string(REPLACE "|" ";" labels "${LABELS}")
set(script "")
foreach(suite IN LISTS suites)
  set(cases ${count_${suite}})
  if(cases EQUAL 0)
    continue()
  endif()
  math(EXPR limit "${TIMEOUT} * ${cases}")
  if(limit GREATER 600)
    set(limit 600)
  endif()
  if(limit LESS TIMEOUT)
    set(limit ${TIMEOUT})
  endif()
  set(name "${suite}.*")
  string(APPEND script
         "add_test([=[${name}]=] [==[${PROGRAM}]==] [==[--gtest_filter=${name}]==])\n"
         "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
         " TIMEOUT ${limit} COST ${cases} LABELS [==[${labels}]==]")
  if(SERIAL)
    string(APPEND script " RUN_SERIAL TRUE")
  endif()
  string(APPEND script ")\n")
endforeach()
if(script STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lists no test cases")
endif()
file(WRITE "${OUT}" "${script}")
