# Start at login points the desktop session at the installed executable, so the library is
# told where `cmake --install` puts it.
include(GNUInstallDirs)
target_compile_definitions(ondrel_lib PRIVATE
  ONDREL_INSTALLED_BINARY="${CMAKE_INSTALL_FULL_BINDIR}/ondrel")

# The areas are read before the `ondrel` target exists; its install rule waits for the end
# of the top-level file.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL install TARGETS ondrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
