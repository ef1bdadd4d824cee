# Stages the wizard page into the build tree: our files, the settings module with the
# build-time settings filled in, and the Barlow fonts from node_modules.
# VESK_FRONTEND_DIR is the staged folder (the window builds it in as resources,
# the page tests serve it); VESK_FRONTEND_FILES lists its files, relative.

set(VESK_FRONTEND_DIR ${CMAKE_BINARY_DIR}/frontend)
set(_fe_src ${CMAKE_CURRENT_LIST_DIR})
set(_fe_outputs)
set(VESK_FRONTEND_FILES)

file(GLOB _fe_files CONFIGURE_DEPENDS RELATIVE ${_fe_src}
  ${_fe_src}/*.html ${_fe_src}/*.js ${_fe_src}/*.css ${_fe_src}/*.svg)
list(REMOVE_ITEM _fe_files config.js)
list(APPEND _fe_files fonts/OFL.txt)

foreach(f IN LISTS _fe_files)
  add_custom_command(OUTPUT ${VESK_FRONTEND_DIR}/${f}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_fe_src}/${f} ${VESK_FRONTEND_DIR}/${f}
    DEPENDS ${_fe_src}/${f}
    VERBATIM)
  list(APPEND _fe_outputs ${VESK_FRONTEND_DIR}/${f})
  list(APPEND VESK_FRONTEND_FILES ${f})
endforeach()

# The single script the page had before its modules: a staged copy left in an
# older build folder would be built into the program's resources.
file(REMOVE ${VESK_FRONTEND_DIR}/app.js)

# The guide address and the download host are single settings of the build.
configure_file(${_fe_src}/config.js ${VESK_FRONTEND_DIR}/config.js @ONLY)
list(APPEND VESK_FRONTEND_FILES config.js)

set(_fe_fonts ${PROJECT_SOURCE_DIR}/node_modules/@expo-google-fonts)
set(_fe_font_map
  "barlow-semi-condensed/400Regular/BarlowSemiCondensed_400Regular.ttf=BarlowSemiCondensed-Regular.ttf"
  "barlow-semi-condensed/500Medium/BarlowSemiCondensed_500Medium.ttf=BarlowSemiCondensed-Medium.ttf"
  "barlow-semi-condensed/600SemiBold/BarlowSemiCondensed_600SemiBold.ttf=BarlowSemiCondensed-SemiBold.ttf"
  "barlow-condensed/300Light/BarlowCondensed_300Light.ttf=BarlowCondensed-Light.ttf"
  "barlow-condensed/400Regular/BarlowCondensed_400Regular.ttf=BarlowCondensed-Regular.ttf")
foreach(pair IN LISTS _fe_font_map)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(EXISTS ${_fe_fonts}/${from})
    add_custom_command(OUTPUT ${VESK_FRONTEND_DIR}/fonts/${to}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_fe_fonts}/${from} ${VESK_FRONTEND_DIR}/fonts/${to}
      DEPENDS ${_fe_fonts}/${from}
      VERBATIM)
    list(APPEND _fe_outputs ${VESK_FRONTEND_DIR}/fonts/${to})
    list(APPEND VESK_FRONTEND_FILES fonts/${to})
  else()
    message(WARNING "Font ${from} is missing: run `npm ci` in ${PROJECT_SOURCE_DIR}; "
      "the page falls back to system fonts until then")
  endif()
endforeach()

add_custom_target(vesk_frontend ALL DEPENDS ${_fe_outputs})
