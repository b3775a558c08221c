# Runs the configure-time check of the error-report DSN on a table of settings (cmake -P).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../report_dsn.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../../../../tests/rigs/problem_cases.cmake")

# name|setting|release build|expected ("ok" or a part of the problem's text)
set(cases
  "a DSN in a release build|https://0123456789abcdef0123456789abcdef@reports.example.org/42|ON|ok"
  "with a port and a path|https://0123456789abcdef0123456789abcdef@127.0.0.1:9443/base/42|ON|ok"
  "empty in a development build||OFF|ok"
  "empty in a release build||ON|a release build needs it"
  "no key|https://reports.example.org/42|OFF|not a DSN"
  "plain http in a release build|http://0123456789abcdef0123456789abcdef@reports.example.org/42|ON|an HTTPS URL"
  "plain http to loopback in a development build|http://0123456789abcdef0123456789abcdef@127.0.0.1:9443/42|OFF|an HTTPS URL"
  "a short key|https://0123456789abcdef@reports.example.org/42|ON|32 hexadecimal digits"
  "a key of 33 digits|https://0123456789abcdef0123456789abcdef0@reports.example.org/42|ON|32 hexadecimal digits"
  "a key that is not hexadecimal|https://0123456789abcdef0123456789abcdeg@reports.example.org/42|ON|32 hexadecimal digits"
  "no project id|https://0123456789abcdef0123456789abcdef@reports.example.org|ON|not a DSN"
  "not a URL|reports.example.org|OFF|not a DSN"
  "port 0|https://0123456789abcdef0123456789abcdef@host:0/42|ON|bad port 0"
  "port out of range|https://0123456789abcdef0123456789abcdef@host:99999/42|ON|bad port 99999"
  "a bracketed host of one colon|https://0123456789abcdef0123456789abcdef@[:]/42|ON|bad host or port")

# The addresses run time's parser is held to as well (Dsn.OneSetOfRulesAtConfigureAndRunTime):
# "accept <address>" or "refuse <address>", checked as a release build's setting.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../../../../platform/reports/tests/dsn_forms.txt" forms)
foreach(form IN LISTS forms)
  if(form MATCHES "^accept (.*)$")
    list(APPEND cases "${CMAKE_MATCH_1}|${CMAKE_MATCH_1}|ON|ok")
  elseif(form MATCHES "^refuse (.*)$")
    list(APPEND cases "${CMAKE_MATCH_1}|${CMAKE_MATCH_1}|ON|not a DSN")
  endif()
endforeach()

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(LENGTH fields n)
  if(NOT n EQUAL 4)
    message(FATAL_ERROR "not a case of four fields: ${case}")
  endif()
  list(GET fields 0 name)
  list(GET fields 1 setting)
  list(GET fields 2 release)
  list(GET fields 3 expected)
  quenzar_error_report_dsn_problem(problem "${setting}" ${release})
  quenzar_expect_problem("${name}" "${problem}" "${expected}")
endforeach()
quenzar_cases_passed("DSN")
