# Compiles files into the executable as byte arrays.
# vireolan_embed(<target> <namespace> <symbol-prefix> FILES name=path ...)
# generates a source with `std::string_view <ns>::find(std::string_view name)`.
set(VIREOLAN_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

function(vireolan_embed target ns)
  cmake_parse_arguments(E "" "" "FILES;DEPENDS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  set(paths "")
  set(args "")
  foreach(pair ${E_FILES})
    string(REPLACE "=" ";" kv ${pair})
    list(GET kv 1 p)
    list(APPEND paths ${p})
    list(APPEND args ${pair})
  endforeach()
  string(REPLACE ";" "|" joined "${args}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${ns} "-DFILES=${joined}" -P ${VIREOLAN_EMBED_SCRIPT}
    DEPENDS ${paths} ${E_DEPENDS} ${VIREOLAN_EMBED_SCRIPT}
    COMMENT "Embedding files into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

# Each site's page script is the shared frame and the site's own text, put
# together by page_script.cmake (the page tests run the same step).
set(VIREOLAN_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/page_script.cmake)
set(page_files "")
foreach(site zalo-bridge.js facebook-bridge.js)
  set(out ${CMAKE_BINARY_DIR}/generated/page/${site})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFRAME=${CMAKE_SOURCE_DIR}/page/frame.js -DSITE=${CMAKE_SOURCE_DIR}/page/${site}
            -DOUT=${out} -P ${VIREOLAN_PAGE_SCRIPT}
    DEPENDS ${CMAKE_SOURCE_DIR}/page/frame.js ${CMAKE_SOURCE_DIR}/page/${site} ${VIREOLAN_PAGE_SCRIPT}
    COMMENT "Putting the page script ${site} together"
    VERBATIM)
  list(APPEND page_files ${site}=${out})
endforeach()
vireolan_embed(vireolan_page_scripts page_scripts FILES ${page_files})
