# For cmake -P tests of a configure-time check on a table of settings. The check gives "" for an
# acceptable setting, else what is wrong with it; a case expects "ok" or a part of that text.
# A miss is a SEND_ERROR (the run goes on to the other cases) counted in quenzar_case_failures.
# Errors: quenzar_cases_passed stops the script with FATAL_ERROR after any miss. One process.

set(quenzar_case_failures 0)

# quenzar_expect_problem(<case name> <problem given> <expected: "ok" or a part of the problem>)
function(quenzar_expect_problem name problem expected)
  if(expected STREQUAL "ok")
    if(problem STREQUAL "")
      return()
    endif()
    message(SEND_ERROR "${name}: refused (${problem})")
  else()
    string(FIND "${problem}" "${expected}" at)
    if(NOT at EQUAL -1)
      return()
    endif()
    message(SEND_ERROR "${name}: expected a problem with \"${expected}\", got \"${problem}\"")
  endif()
  math(EXPR failures "${quenzar_case_failures} + 1")
  set(quenzar_case_failures ${failures} PARENT_SCOPE)
endfunction()

# quenzar_cases_passed(<what the cases are>): fails the script when a case missed.
function(quenzar_cases_passed what)
  if(quenzar_case_failures GREATER 0)
    message(FATAL_ERROR "${quenzar_case_failures} ${what} case(s) failed")
  endif()
  message(STATUS "every ${what} case passed")
endfunction()
