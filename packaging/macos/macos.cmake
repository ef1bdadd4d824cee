# The macOS app bundle "Vesk USB.app": its Info.plist, its .icns icon made at
# build time from frontend/favicon.svg, and a .dmg from `cpack -G DragNDrop`.
# Elsewhere, with tests, only the Info.plist and the icon are made, for the
# bundle check.

include(${PROJECT_SOURCE_DIR}/packaging/icons.cmake)

set(VESK_APP_ID org.quarn.VeskUSB)
set(VESK_BUNDLE_NAME "Vesk USB")
set(VESK_BUNDLE_EXECUTABLE "Vesk USB")
set(VESK_BUNDLE_ICON VeskUSB.icns)
set(_mac_src ${CMAKE_CURRENT_LIST_DIR})
set(_mac_bin ${PROJECT_BINARY_DIR}/packaging/macos)

# Writes the bundle's Info.plist from the template.
function(vesk_macos_info_plist out)
  configure_file(${_mac_src}/Info.plist.in ${out} @ONLY)
endfunction()

# Adds the rules that make `out` (an .icns holding 16 to 1024 px images) and
# sets `out_var` to it, or to nothing (with a warning) when a tool is missing.
function(vesk_macos_icns out_var out)
  set(svg ${PROJECT_SOURCE_DIR}/frontend/favicon.svg)
  set(dir ${_mac_bin}/icon)
  set(${out_var} "" PARENT_SCOPE)
  find_program(VESK_ICONUTIL iconutil)
  find_program(VESK_PNG2ICNS png2icns)
  if(VESK_ICONUTIL)
    # The iconset names iconutil wants, each with its size in pixels.
    set(names 16:icon_16x16 32:icon_16x16@2x 32:icon_32x32 64:icon_32x32@2x 128:icon_128x128
      256:icon_128x128@2x 256:icon_256x256 512:icon_256x256@2x 512:icon_512x512 1024:icon_512x512@2x)
    vesk_render_icon_pngs(pngs SVG ${svg} DIR ${dir} SIZES 16 32 64 128 256 512 1024)
    if(NOT pngs)
      return()
    endif()
    set(iconset ${dir}/VeskUSB.iconset)
    set(copies)
    foreach(n IN LISTS names)
      string(REPLACE ":" ";" n "${n}")
      list(GET n 0 px)
      list(GET n 1 name)
      list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy ${dir}/${px}.png ${iconset}/${name}.png)
    endforeach()
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${iconset}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${iconset}
      ${copies}
      COMMAND ${VESK_ICONUTIL} -c icns -o ${out} ${iconset}
      DEPENDS ${pngs}
      COMMENT "Making the app icon"
      VERBATIM)
  elseif(VESK_PNG2ICNS)
    # The sizes png2icns stores; 64 px has no icns type of its own.
    set(sizes 16 32 48 128 256 512 1024)
    vesk_render_icon_pngs(pngs SVG ${svg} DIR ${dir} SIZES ${sizes})
    if(NOT pngs)
      return()
    endif()
    add_custom_command(OUTPUT ${out}
      COMMAND ${VESK_PNG2ICNS} ${out} ${pngs}
      DEPENDS ${pngs}
      COMMENT "Making the app icon"
      VERBATIM)
  else()
    message(WARNING "iconutil (macOS) or png2icns (Debian: icnsutils) is needed to make the app icon")
    return()
  endif()
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

set(VESK_MACOS_INFO_PLIST ${_mac_bin}/Info.plist)
vesk_macos_info_plist(${VESK_MACOS_INFO_PLIST})
if(APPLE OR VESK_TESTS)
  vesk_macos_icns(VESK_MACOS_ICNS ${_mac_bin}/${VESK_BUNDLE_ICON})
  if(VESK_MACOS_ICNS)
    add_custom_target(vesk_macos_icon ALL DEPENDS ${VESK_MACOS_ICNS})
  endif()
endif()
if(NOT APPLE)
  return()
endif()

set_target_properties(vesk-usb PROPERTIES
  MACOSX_BUNDLE ON
  OUTPUT_NAME "${VESK_BUNDLE_EXECUTABLE}"
  MACOSX_BUNDLE_INFO_PLIST ${VESK_MACOS_INFO_PLIST})
if(VESK_MACOS_ICNS)
  target_sources(vesk-usb PRIVATE ${VESK_MACOS_ICNS})
  set_source_files_properties(${VESK_MACOS_ICNS} PROPERTIES GENERATED ON MACOSX_PACKAGE_LOCATION Resources)
  add_dependencies(vesk-usb vesk_macos_icon)
endif()

# The CLI travels inside the bundle, beside the window's program.
set(_bundle "${VESK_BUNDLE_NAME}.app")
install(TARGETS vesk-usb BUNDLE DESTINATION .)
install(TARGETS vesk-usb-cli RUNTIME DESTINATION "${_bundle}/Contents/MacOS")

# macdeployqt copies Qt (WebEngine's helper included) and the Homebrew
# libraries into the bundle, so it runs on a Mac without them; with an
# identity it also signs everything for the hardened runtime.
set(VESK_CODESIGN_IDENTITY "" CACHE STRING
  "Developer ID Application identity that signs the bundle (empty: not signed)")
find_program(VESK_MACDEPLOYQT macdeployqt HINTS ${Qt6_DIR}/../../../bin)
if(VESK_MACDEPLOYQT)
  set(_deploy_args "-executable=\${_vesk_bundle}/Contents/MacOS/vesk-usb-cli")
  if(VESK_CODESIGN_IDENTITY)
    list(APPEND _deploy_args "-codesign=${VESK_CODESIGN_IDENTITY}" -hardened-runtime -timestamp)
  endif()
  install(CODE "
    set(_vesk_bundle \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_bundle}\")
    execute_process(COMMAND \"${VESK_MACDEPLOYQT}\" \"\${_vesk_bundle}\" ${_deploy_args}
      RESULT_VARIABLE _vesk_rc)
    if(NOT _vesk_rc EQUAL 0)
      message(FATAL_ERROR \"macdeployqt failed on \${_vesk_bundle}\")
    endif()
  ")
else()
  message(WARNING "macdeployqt not found: the installed bundle needs Qt and Homebrew's libraries at run time")
endif()
set(CPACK_GENERATOR DragNDrop)
set(CPACK_PACKAGE_NAME "${VESK_BUNDLE_NAME}")
set(CPACK_PACKAGE_VENDOR "Project Quarn")
set(CPACK_PACKAGE_FILE_NAME "Vesk-USB-${PROJECT_VERSION}")
set(CPACK_DMG_VOLUME_NAME "${VESK_BUNDLE_NAME}")
set(CPACK_DMG_FORMAT UDZO)
# The image shows the app beside a link to /Applications (DragNDrop makes it).
include(CPack)
