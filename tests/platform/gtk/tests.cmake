# Every test here starts the agent binary on a virtual display of its own (Xvfb, openbox and a
# private session bus, started by the test program itself), and reads the tray's menu from
# the shell.
add_dependencies(${TEST_TARGET} ondrel)
target_link_libraries(${TEST_TARGET} PRIVATE ondrel_app)
list(APPEND TEST_PROPERTIES RESOURCE_LOCK port21212)
if(ONDREL_GTK_FOUND)
  pkg_check_modules(ONDREL_DISPLAY_TEST REQUIRED IMPORTED_TARGET gio-2.0 x11)
  target_link_libraries(${TEST_TARGET} PRIVATE PkgConfig::ONDREL_DISPLAY_TEST)
  target_compile_definitions(${TEST_TARGET} PRIVATE
    ONDREL_BUILD_DIR="${CMAKE_BINARY_DIR}"
    ONDREL_CMAKE_COMMAND="${CMAKE_COMMAND}")
else()
  # Without the desktop libraries the agent is headless only: nothing to show here.
  file(GLOB display_sources ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  set_source_files_properties(${display_sources} PROPERTIES HEADER_FILE_ONLY ON)
endif()
