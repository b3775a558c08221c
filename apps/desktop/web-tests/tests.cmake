# Unit tests of the web interface's pure modules, run by Node's own test runner. They live
# beside the interface, not inside it: every file of the interface's directory is shipped.
find_program(QUENZAR_NODE node)
if(NOT QUENZAR_NODE)
  message(WARNING "node not found: the web interface's unit tests are not registered")
  return()
endif()

# <file stem> <labels>
function(quenzar_web_test stem labels)
  add_test(NAME web_${stem} COMMAND "${QUENZAR_NODE}" --test "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${stem}.test.mjs")
  set_tests_properties(web_${stem} PROPERTIES LABELS "${labels}" TIMEOUT 60)
endfunction()

quenzar_web_test(capture-state web)
quenzar_web_test(capture-config web)
quenzar_web_test(overlay-placement "overlays;web")
quenzar_web_test(overlay-extension "overlays;web")
quenzar_web_test(shortcuts-state "shortcuts;web")
quenzar_web_test(microphone-state "audio;web")
quenzar_web_test(daemon-status "daemon;web")
quenzar_web_test(page-services web)
quenzar_web_test(main-screen web)
