# Every tracked C++ file as clang-format would write it.
find_program(VESK_CLANG_FORMAT NAMES clang-format clang-format-14)
find_package(Git QUIET)
if(NOT VESK_CLANG_FORMAT OR NOT GIT_FOUND)
  message(STATUS "No clang-format or git: the format check is left out")
  return()
endif()
add_test(NAME format
  COMMAND ${CMAKE_COMMAND} -DCLANG_FORMAT=${VESK_CLANG_FORMAT} -DGIT=${GIT_EXECUTABLE}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/format_check.cmake)
set_tests_properties(format PROPERTIES LABELS format TIMEOUT 300)
