# The desktop shell on Linux: AppIndicator tray, GTK window, WebKitGTK view. Without these
# libraries the agent builds with the headless platform only.
pkg_check_modules(ONDREL_GTK IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1 webkit2gtk-4.1)

file(GLOB_RECURSE ONDREL_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/gtk/*.cpp)
if(ONDREL_GTK_FOUND)
  # Only the desktop sources see the GTK headers; programs linking ondrel_platform get the
  # libraries.
  set_property(SOURCE ${ONDREL_GTK_SOURCES} APPEND PROPERTY INCLUDE_DIRECTORIES ${ONDREL_GTK_INCLUDE_DIRS})
  set_property(SOURCE ${ONDREL_GTK_SOURCES} APPEND PROPERTY COMPILE_OPTIONS ${ONDREL_GTK_CFLAGS_OTHER})
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/platform/platform.cpp APPEND PROPERTY
               COMPILE_DEFINITIONS ONDREL_HAVE_GTK=1)
  target_link_libraries(ondrel_platform PRIVATE ${ONDREL_GTK_LINK_LIBRARIES})
else()
  message(STATUS "GTK, Ayatana AppIndicator or WebKitGTK missing: headless platform only")
  # The layer's glob put them into ondrel_platform; keep them out of the build.
  set_source_files_properties(${ONDREL_GTK_SOURCES} PROPERTIES HEADER_FILE_ONLY ON)
endif()

# The desktop entry makes the installed agent the handler of "ondrel:" links and puts it in
# the application menu. It is written at install time, so that it names the executable where
# this install puts it (`cmake --install --prefix` included).
if(UNIX AND NOT APPLE)
  include(GNUInstallDirs)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME ondrel.png)
  set(ONDREL_DESKTOP_TEMPLATE ${CMAKE_SOURCE_DIR}/packaging/linux/ondrel.desktop.in)
  install(CODE "
    set(ONDREL_DESKTOP_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ondrel\")
    set(apps \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
    message(STATUS \"Installing: \${apps}/ondrel.desktop\")
    configure_file(\"${ONDREL_DESKTOP_TEMPLATE}\" \"\${apps}/ondrel.desktop\" @ONLY)
    # Registers the entry as the handler of its scheme; a package build (DESTDIR) leaves
    # that to the package's own trigger.
    find_program(ONDREL_UPDATE_DESKTOP_DATABASE update-desktop-database)
    if(ONDREL_UPDATE_DESKTOP_DATABASE AND \"\$ENV{DESTDIR}\" STREQUAL \"\")
      execute_process(COMMAND \"\${ONDREL_UPDATE_DESKTOP_DATABASE}\" -q \"\${apps}\")
    endif()
  ")
endif()
