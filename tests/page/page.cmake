# The wizard page in headless Chromium (Debian's), driven by playwright-core
# under node's test runner. One CTest test per file.
find_program(VESK_NODE node)
# The page's pure modules need node alone.
if(VESK_NODE)
  file(GLOB page_units CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/unit/*.test.mjs)
  add_test(NAME page_unit COMMAND ${VESK_NODE} --test --test-reporter=tap ${page_units}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(page_unit PROPERTIES TIMEOUT 60 LABELS "page;unit")
endif()
if(NOT VESK_NODE OR NOT EXISTS ${PROJECT_SOURCE_DIR}/node_modules/playwright-core)
  message(WARNING "node or node_modules missing (run `npm ci`): the page tests are left out")
  return()
endif()

file(GLOB page_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
foreach(t IN LISTS page_tests)
  get_filename_component(name ${t} NAME)
  string(REGEX REPLACE "\\.test\\.mjs$" "" name ${name})
  add_test(NAME page_${name} COMMAND ${VESK_NODE} --test --test-reporter=tap ${t}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  # Every screen in both colour sets, with axe-core and the contrast probe,
  # takes minutes on a busy machine.
  set_tests_properties(page_${name} PROPERTIES
    TIMEOUT 900
    LABELS page
    ENVIRONMENT "VESK_FRONTEND_DIR=${VESK_FRONTEND_DIR};VESK_ARTIFACTS=${PROJECT_SOURCE_DIR}/test-artifacts/page")
endforeach()
