# The real window under Xvfb (Linux), driven through its web view's DevTools port.
if(NOT VESK_WINDOW OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
find_program(VESK_NODE node)
if(NOT VESK_NODE OR NOT EXISTS ${PROJECT_SOURCE_DIR}/node_modules/ws)
  message(WARNING "node or node_modules missing (run `npm ci`): the window test is left out")
  return()
endif()
add_test(NAME window COMMAND ${VESK_NODE} --test-reporter=tap ${CMAKE_CURRENT_LIST_DIR}/window.test.mjs)
set_tests_properties(window PROPERTIES
  TIMEOUT 300
  ENVIRONMENT "VESK_USB_BIN=$<TARGET_FILE:vesk-usb>;VESK_USB_CLI_BIN=$<TARGET_FILE:vesk-usb-cli>;VESK_TEST_ARTIFACTS=${PROJECT_SOURCE_DIR}/test-artifacts")
