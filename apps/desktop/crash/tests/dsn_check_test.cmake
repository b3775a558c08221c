# Runs the configure-time check of the error-report DSN on a table of settings (cmake -P).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../report_dsn.cmake")

# name|setting|release build|expected ("ok" or a part of the problem's text)
set(cases
  "a DSN in a release build|https://0123456789abcdef0123456789abcdef@reports.example.org/42|ON|ok"
  "with a port and a path|https://0123456789abcdef0123456789abcdef@127.0.0.1:9443/base/42|ON|ok"
  "empty in a development build||OFF|ok"
  "empty in a release build||ON|a release build needs it"
  "no key|https://reports.example.org/42|OFF|not a DSN"
  "no project id|https://0123456789abcdef0123456789abcdef@reports.example.org|ON|not a DSN"
  "not a URL|reports.example.org|OFF|not a DSN")

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 setting)
  list(GET fields 2 release)
  list(GET fields 3 expected)
  quenzar_error_report_dsn_problem(problem "${setting}" ${release})
  if(expected STREQUAL "ok")
    if(NOT problem STREQUAL "")
      message(SEND_ERROR "${name}: refused (${problem})")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${problem}" "${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: expected a problem with \"${expected}\", got \"${problem}\"")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
message(STATUS "every DSN case passed")
