# The desktop shell (GTK 3 + WebKitGTK 4.1) and the vireolan executable.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 egl)
file(GLOB GTK_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
if(GTK_SHELL_SOURCES)
  add_library(vireolan_gtk STATIC ${GTK_SHELL_SOURCES})
  target_link_libraries(vireolan_gtk PUBLIC vireolan_shell PkgConfig::GTK)
  vireolan_use_pch(vireolan_gtk)
else()
  add_library(vireolan_gtk INTERFACE)
  target_link_libraries(vireolan_gtk INTERFACE vireolan_shell)
endif()
target_include_directories(vireolan_gtk INTERFACE ${CMAKE_SOURCE_DIR}/src)

add_executable(vireolan ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(vireolan PRIVATE vireolan_app vireolan_gtk)
# Every library loaded before main costs each start-up its mapping and
# relocations: none that the program does not call.
target_link_options(vireolan PRIVATE -Wl,--as-needed)

# The EGL vendor the front end's web process gets (egl_none.cpp). Loaded into
# WebKit's processes, so built without the sanitizers or our other flags, and
# needing nothing but libc.
add_library(vireolan-egl-none SHARED ${CMAKE_SOURCE_DIR}/src/shell/gtk/egl_none/egl_none.cpp)
target_compile_options(vireolan-egl-none PRIVATE -Wall -Wextra -Werror -fno-exceptions -fno-rtti)
target_link_options(vireolan-egl-none PRIVATE -nostdlib++ -Wl,--no-undefined -Wl,-z,defs)
target_link_libraries(vireolan-egl-none PRIVATE c)
set_target_properties(vireolan-egl-none PROPERTIES CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(vireolan vireolan-egl-none)
install(TARGETS vireolan-egl-none LIBRARY DESTINATION lib/vireolan)

# The install tree, which is also what a release package holds
# (cmake --install build --prefix <folder>; scripts/make-release packs it).
# The marker file lets the updater replace this folder and no other.
install(TARGETS vireolan RUNTIME DESTINATION bin)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/install-tree CONTENT "vireolan ${VIREOLAN_VERSION}\n")
install(FILES ${CMAKE_BINARY_DIR}/install-tree DESTINATION share/vireolan)
# The application's icon under its identifier in the hicolor theme. The tray
# and the notifications look for it beside the program: <bin>/../share/icons
# in an install tree, <build>/share/icons in a build tree (the copy below).
set(VIREOLAN_ICON_REL share/icons/hicolor/128x128/apps)
set(VIREOLAN_IDENTIFIER org.vireolan.Vireolan)  # config::kIdentifier
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128.png DESTINATION ${VIREOLAN_ICON_REL}
  RENAME ${VIREOLAN_IDENTIFIER}.png)
configure_file(${CMAKE_SOURCE_DIR}/icons/128x128.png
  ${CMAKE_BINARY_DIR}/${VIREOLAN_ICON_REL}/${VIREOLAN_IDENTIFIER}.png COPYONLY)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/vireolan)

# Desktop services behind the shell: tray, notifications, credential store.
pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1 libnotify libsecret-1)
if(GTK_SHELL_SOURCES)
  target_link_libraries(vireolan_gtk PUBLIC PkgConfig::DESKTOP)
endif()
if(VIREOLAN_TESTS AND GTK_SHELL_SOURCES)
  # Desktop services against the real system (labelled e2e: they run with the shell's suites).
  file(GLOB GTK_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/gtk/*.cpp)
  if(GTK_UNIT_TESTS)
    add_executable(unit_gtk ${GTK_UNIT_TESTS})
    target_link_libraries(unit_gtk PRIVATE vireolan_gtk vireolan_test_support GTest::gtest_main GTest::gmock)
    vireolan_test_program(unit_gtk)
    # A program of its own asks EGL: libglvnd reads its vendor list once per process.
    add_executable(egl_none_probe ${CMAKE_SOURCE_DIR}/tests/unit/gtk/probe/egl_none_probe.cpp)
    target_link_libraries(egl_none_probe PRIVATE PkgConfig::GTK)
    add_dependencies(unit_gtk egl_none_probe vireolan-egl-none)
    target_compile_definitions(unit_gtk PRIVATE VIREOLAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VIREOLAN_EGL_PROBE="$<TARGET_FILE:egl_none_probe>"
      VIREOLAN_EGL_NONE="$<TARGET_FILE:vireolan-egl-none>")
    gtest_discover_tests(unit_gtk TEST_PREFIX "gtk." DISCOVERY_TIMEOUT 120 PROPERTIES LABELS e2e)
    add_test(NAME gtk.desktop_session
      COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/desktop-session.sh $<TARGET_FILE:unit_gtk> --gtest_filter=DesktopSession.*)
    set_tests_properties(gtk.desktop_session PROPERTIES LABELS e2e TIMEOUT 120)
  endif()
endif()
