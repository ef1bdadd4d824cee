# The installed and packaged files, checked with the desktop's validators.
# The package is built once from this build tree and shared by the checks.
# The checks expect the desktop application; a build without the window is not checked.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT VESK_WINDOW)
  return()
endif()
set(_pkg_test ${CMAKE_CURRENT_LIST_DIR}/package.sh)
set(_pkg_work ${CMAKE_BINARY_DIR}/package-test)

add_test(NAME package COMMAND ${_pkg_test} build ${CMAKE_BINARY_DIR} ${_pkg_work} ${PROJECT_VERSION})
set_tests_properties(package PROPERTIES FIXTURES_SETUP deb TIMEOUT 300 LABELS packaging)
foreach(check files desktop metainfo policy)
  add_test(NAME package_${check}
    COMMAND ${_pkg_test} ${check} ${CMAKE_BINARY_DIR} ${_pkg_work} ${PROJECT_VERSION})
  set_tests_properties(package_${check} PROPERTIES FIXTURES_REQUIRED deb TIMEOUT 60 LABELS packaging)
endforeach()

add_test(NAME install_prefix
  COMMAND ${_pkg_test} prefix ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/install-test ${PROJECT_VERSION})
set_tests_properties(install_prefix PROPERTIES TIMEOUT 120 LABELS packaging)
