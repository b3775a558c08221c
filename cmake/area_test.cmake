# quenzar_area_test(<program> AREA <label> TIMEOUT <seconds> LINK <libraries...>
#                   [DEFINITIONS <definitions...>] [TEST_FILTER <gtest filter>] [EMULATOR <program>]
#                   [RUN <test name> [UNDER <command...>]])
# Builds the area's GoogleTest program tests/<program>.cpp (linked with GoogleTest's main) and
# registers it with the area's label and a time limit. Without RUN each case is a CTest entry of
# its own (TEST_FILTER picks the cases; EMULATOR wraps both the listing and the runs); with RUN one
# entry, <test name>, runs the whole program behind the rig command given by UNDER.
function(quenzar_area_test program)
  cmake_parse_arguments(T "" "AREA;TIMEOUT;TEST_FILTER;EMULATOR;RUN" "LINK;DEFINITIONS;UNDER" ${ARGN})
  if(NOT T_AREA OR NOT T_TIMEOUT OR NOT T_LINK OR T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quenzar_area_test(${program}): AREA, TIMEOUT and LINK are required "
                        "(left over: ${T_UNPARSED_ARGUMENTS})")
  endif()
  add_executable(${program} tests/${program}.cpp)
  target_link_libraries(${program} PRIVATE ${T_LINK} GTest::gtest_main)
  if(T_DEFINITIONS)
    target_compile_definitions(${program} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_EMULATOR)
    set_target_properties(${program} PROPERTIES CROSSCOMPILING_EMULATOR "${T_EMULATOR}")
  endif()
  if(T_RUN)
    add_test(NAME ${T_RUN} COMMAND ${T_UNDER} $<TARGET_FILE:${program}>)
    set_tests_properties(${T_RUN} PROPERTIES LABELS ${T_AREA} TIMEOUT ${T_TIMEOUT})
  else()
    set(filter "")
    if(T_TEST_FILTER)
      set(filter TEST_FILTER ${T_TEST_FILTER})
    endif()
    # The listing runs at build time, beside other builds on a loaded machine: a generous limit.
    gtest_discover_tests(${program} ${filter} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${T_AREA} TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()
