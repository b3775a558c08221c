# Unit tests of the web interface's pure modules, run by Node's own test runner. They live
# beside the interface, not inside it: every file of the interface's directory is shipped.
find_program(QUENZAR_NODE node)
if(QUENZAR_NODE)
  foreach(_web_test capture-state capture-config page-services)
    add_test(NAME web_${_web_test}
      COMMAND "${QUENZAR_NODE}" --test "${CMAKE_CURRENT_LIST_DIR}/${_web_test}.test.mjs")
    set_tests_properties(web_${_web_test} PROPERTIES LABELS web TIMEOUT 60)
  endforeach()
else()
  message(WARNING "node not found: the web interface's unit tests are not registered")
endif()
