# The desktop shell (GTK 3 + WebKitGTK 4.1) and the vireolan executable.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
file(GLOB GTK_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
if(GTK_SHELL_SOURCES)
  add_library(vireolan_gtk STATIC ${GTK_SHELL_SOURCES})
  target_link_libraries(vireolan_gtk PUBLIC vireolan_base PkgConfig::GTK)
else()
  add_library(vireolan_gtk INTERFACE)
  target_link_libraries(vireolan_gtk INTERFACE vireolan_base)
endif()
target_include_directories(vireolan_gtk INTERFACE ${CMAKE_SOURCE_DIR}/src)

add_executable(vireolan ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(vireolan PRIVATE vireolan_app vireolan_gtk)
