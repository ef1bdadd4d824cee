# The Qt WebEngine window. Qt is used only by this library.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Widgets WebEngineWidgets WebChannel)

# The page files: the staged page folder when the page build provides one,
# else the page sources as they are.
if(NOT TARGET vesk_frontend AND EXISTS ${PROJECT_SOURCE_DIR}/frontend/frontend.cmake)
  include(${PROJECT_SOURCE_DIR}/frontend/frontend.cmake)
endif()
if(TARGET vesk_frontend AND VESK_FRONTEND_DIR)
  set(vesk_page_dir ${VESK_FRONTEND_DIR})
else()
  set(vesk_page_dir ${PROJECT_SOURCE_DIR}/frontend)
endif()

# The page is compiled in as Qt resources under :/frontend. The resource list
# is made at build time, since the staged folder only exists then.
file(GLOB_RECURSE vesk_page_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/frontend/*)
# Fonts staged from npm packages change with the lock file.
if(EXISTS ${PROJECT_SOURCE_DIR}/package-lock.json)
  list(APPEND vesk_page_sources ${PROJECT_SOURCE_DIR}/package-lock.json)
endif()
set(vesk_page_qrc ${CMAKE_CURRENT_BINARY_DIR}/frontend.qrc)
set(vesk_page_rc ${CMAKE_CURRENT_BINARY_DIR}/frontend_rc.cpp)
add_custom_command(
  OUTPUT ${vesk_page_rc}
  COMMAND ${CMAKE_COMMAND} -DDIR=${vesk_page_dir} -DQRC=${vesk_page_qrc} -P ${CMAKE_CURRENT_LIST_DIR}/page_qrc.cmake
  COMMAND Qt6::rcc --name vesk_frontend --output ${vesk_page_rc} ${vesk_page_qrc}
  DEPENDS ${vesk_page_sources} ${CMAKE_CURRENT_LIST_DIR}/page_qrc.cmake
  COMMENT "Compiling the page into resources"
  VERBATIM)

add_library(vesk_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge.h
  ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_frontend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_frontend.h
  ${CMAKE_CURRENT_LIST_DIR}/page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page.h
  ${CMAKE_CURRENT_LIST_DIR}/main_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_window.h
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${vesk_page_rc})
set_target_properties(vesk_shell PROPERTIES AUTOMOC ON)
# App has a method named emit; Qt's keywords are spelled Q_EMIT, Q_SIGNALS, Q_SLOTS here.
target_compile_definitions(vesk_shell PRIVATE QT_NO_KEYWORDS)
target_link_libraries(vesk_shell PUBLIC vesk_app PRIVATE Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebChannel)
if(TARGET vesk_frontend)
  add_dependencies(vesk_shell vesk_frontend)
endif()
