# Start at login registers the running program; where `cmake --install` puts it stands in
# on a system that cannot say which program is running.
include(GNUInstallDirs)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/server/system/launcher.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  ONDREL_INSTALLED_BINARY="${CMAKE_INSTALL_FULL_BINDIR}/ondrel")

# The handler of "ondrel:" links that a program run from its build tree registers shows the
# checkout's icon.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/server/system/launcher_links.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  ONDREL_SOURCE_ICON="${CMAKE_SOURCE_DIR}/icons/128x128.png")

# The areas are read before the `ondrel` target exists; its install rule waits for the end
# of the top-level file.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL install TARGETS ondrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
