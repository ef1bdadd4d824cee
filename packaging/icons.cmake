# Renders the program's icon as square PNGs at build time.
#
#   vesk_render_icon_pngs(<out_var> SVG <file> DIR <folder> SIZES <px>...)
#
# Adds one build rule per size, writing <folder>/<px>.png, and sets <out_var>
# to the list of those files; the caller adds them to a target of its own
# (for instance add_custom_target(name ALL DEPENDS ${out_var})). Without
# rsvg-convert the list is empty and a warning says what to install.

function(vesk_render_icon_pngs out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SVG;DIR" "SIZES")
  if(NOT arg_SVG OR NOT arg_DIR OR NOT arg_SIZES)
    message(FATAL_ERROR "vesk_render_icon_pngs needs SVG, DIR and SIZES")
  endif()
  find_program(VESK_RSVG_CONVERT rsvg-convert)
  if(NOT VESK_RSVG_CONVERT)
    message(WARNING "rsvg-convert is missing (Debian: librsvg2-bin, Homebrew: librsvg): "
      "the icon is not rendered as PNG")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  set(pngs)
  foreach(px IN LISTS arg_SIZES)
    set(png ${arg_DIR}/${px}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${arg_DIR}
      COMMAND ${VESK_RSVG_CONVERT} --width=${px} --height=${px}
              --format=png --output=${png} ${arg_SVG}
      DEPENDS ${arg_SVG}
      COMMENT "Rendering the ${px} px icon"
      VERBATIM)
    list(APPEND pngs ${png})
  endforeach()
  set(${out_var} ${pngs} PARENT_SCOPE)
endfunction()
