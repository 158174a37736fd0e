# The front end: `npm run build` in ui/ into the build tree, every output file
# compressed with Brotli and compiled into vireolan_ui_assets, which offers
#   std::string_view ui_assets::find(std::string_view path)   (compressed bytes)
#   std::vector<std::string_view> ui_assets::paths()
# with paths as served ("/index.html", "/assets/index-<hash>.js", ...).
find_program(NPM_EXECUTABLE npm REQUIRED)
find_program(BROTLI_EXECUTABLE brotli REQUIRED)

set(VIREOLAN_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
# Where the bundle, its compressed files and the generated source go. `make
# test` points both of its builds at one folder, so vite and the compression
# run once for the two (the builds then run one after the other, never at once).
set(VIREOLAN_UI_OUT "" CACHE PATH "Shared folder for the built front end (default: this build tree)")
if(VIREOLAN_UI_OUT)
  set(ui_out ${VIREOLAN_UI_OUT})
else()
  set(ui_out ${CMAKE_BINARY_DIR})
endif()
set(VIREOLAN_UI_DIST ${ui_out}/ui-dist)
set(VIREOLAN_UI_BR ${ui_out}/ui-br)
file(GLOB_RECURSE UI_INPUTS CONFIGURE_DEPENDS
  ${VIREOLAN_UI_DIR}/src/*
  ${VIREOLAN_UI_DIR}/index.html
  ${VIREOLAN_UI_DIR}/package.json
  ${VIREOLAN_UI_DIR}/package-lock.json
  ${VIREOLAN_UI_DIR}/vite.config.ts
  ${VIREOLAN_UI_DIR}/tsconfig*.json)
list(FILTER UI_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")

# The bundle and its embedding are byproducts of steps that redo them only
# when what they read is newer (cmake/ui_bundle.cmake, cmake/embed_ui.cmake):
# the second build sharing the folder finds them done, and Ninja, seeing them
# untouched, rebuilds nothing after them.
set(ui_stamp ${ui_out}/ui-dist.stamp)
set(ui_inputs_list ${CMAKE_BINARY_DIR}/ui-inputs.txt)
list(JOIN UI_INPUTS "\n" ui_inputs_text)
file(CONFIGURE OUTPUT ${ui_inputs_list} CONTENT "${ui_inputs_text}\n")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/ui-bundle.done
  BYPRODUCTS ${ui_stamp}
  COMMAND ${CMAKE_COMMAND} -DINPUTS=${ui_inputs_list} -DSTAMP=${ui_stamp} -DDIST=${VIREOLAN_UI_DIST}
          -DUI_DIR=${VIREOLAN_UI_DIR} -DNPM=${NPM_EXECUTABLE} -P ${CMAKE_SOURCE_DIR}/cmake/ui_bundle.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-bundle.done
  DEPENDS ${UI_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/ui_bundle.cmake
  COMMENT "Building the front end (vite)"
  VERBATIM)

set(ui_cpp ${ui_out}/generated/ui_assets.cpp)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/ui-embed.done
  BYPRODUCTS ${ui_cpp}
  COMMAND ${CMAKE_COMMAND} -DDIST=${VIREOLAN_UI_DIST} -DBR=${VIREOLAN_UI_BR} -DOUT=${ui_cpp}
          -DSTAMP=${ui_stamp} -DBROTLI=${BROTLI_EXECUTABLE} -P ${CMAKE_SOURCE_DIR}/cmake/embed_ui.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-embed.done
  DEPENDS ${CMAKE_BINARY_DIR}/ui-bundle.done ${ui_stamp} ${CMAKE_SOURCE_DIR}/cmake/embed_ui.cmake
  COMMENT "Compressing and embedding the front end"
  VERBATIM)
add_library(vireolan_ui_assets STATIC ${ui_cpp} ${CMAKE_BINARY_DIR}/ui-embed.done)

# Application icons: the 32x32 RGBA window icon and the PNGs beside it.
vireolan_embed(vireolan_icons icon_files
  FILES 32x32.rgba=${CMAKE_SOURCE_DIR}/icons/32x32.rgba
        32x32.png=${CMAKE_SOURCE_DIR}/icons/32x32.png
        128x128.png=${CMAKE_SOURCE_DIR}/icons/128x128.png)
