# The real window under Xvfb (Linux), driven through its web view's DevTools port.
if(VESK_WINDOW AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_program(NODE node REQUIRED)
  add_test(NAME window COMMAND ${NODE} ${CMAKE_CURRENT_LIST_DIR}/window.test.mjs)
  set_tests_properties(window PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "VESK_USB_BIN=$<TARGET_FILE:vesk-usb>;VESK_USB_CLI_BIN=$<TARGET_FILE:vesk-usb-cli>;VESK_TEST_ARTIFACTS=${PROJECT_SOURCE_DIR}/test-artifacts")
endif()
