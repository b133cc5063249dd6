# The desktop shell on Linux: AppIndicator tray, GTK window, WebKitGTK view. Without these
# libraries the agent builds with the headless platform only.
#
# The shell is two modules beside the program, loaded with dlopen only when needed (see
# platform/module.h): ondrel-desktop.so (GTK, AppIndicator) when a display is there, and
# ondrel-webview.so (WebKitGTK) when the first window opens. The program itself links none
# of them, so a headless agent maps none of their libraries.
pkg_check_modules(ONDREL_GTK IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1 webkit2gtk-4.1)

file(GLOB_RECURSE ONDREL_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/gtk/*.cpp)
# The platform layer's glob took them in; they belong to the modules only.
get_target_property(ondrel_platform_sources ondrel_platform SOURCES)
list(REMOVE_ITEM ondrel_platform_sources ${ONDREL_GTK_SOURCES})
set_property(TARGET ondrel_platform PROPERTY SOURCES ${ondrel_platform_sources})
target_link_libraries(ondrel_platform PRIVATE ${CMAKE_DL_LIBS})

if(ONDREL_GTK_FOUND)
  # x11: whether an XEmbed tray manager holds the display's tray selection.
  pkg_check_modules(ONDREL_GTK_TRAY REQUIRED IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1 x11)
  pkg_check_modules(ONDREL_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  include(GNUInstallDirs)
  file(RELATIVE_PATH ondrel_module_subdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/ondrel)
  target_compile_definitions(ondrel_platform PRIVATE ONDREL_HAVE_GTK=1 ONDREL_MODULE_SUBDIR="${ondrel_module_subdir}")

  # The modules carry their own copies of the few pieces of core and platform they use, so
  # code there must not rely on state of the program's (its open log, for one).
  set_property(TARGET ondrel_core ondrel_platform PROPERTY POSITION_INDEPENDENT_CODE ON)
  target_compile_options(ondrel_core PRIVATE -fno-semantic-interposition)
  target_compile_options(ondrel_platform PRIVATE -fno-semantic-interposition)

  set(ondrel_gtk_dir ${CMAKE_SOURCE_DIR}/src/platform/gtk)
  add_library(ondrel_desktop MODULE
    ${ondrel_gtk_dir}/gtk_platform.cpp ${ondrel_gtk_dir}/tray.cpp ${ondrel_gtk_dir}/dialog.cpp
    ${ondrel_gtk_dir}/lazy_windows.cpp ${ondrel_gtk_dir}/appearance.cpp)
  target_link_libraries(ondrel_desktop PRIVATE ondrel_platform PkgConfig::ONDREL_GTK_TRAY)
  add_library(ondrel_webview MODULE ${ondrel_gtk_dir}/windows.cpp ${ondrel_gtk_dir}/web_context.cpp)
  target_link_libraries(ondrel_webview PRIVATE ondrel_platform PkgConfig::ONDREL_WEBKIT)
  foreach(module ondrel_desktop ondrel_webview)
    string(REPLACE "_" "-" file_name ${module})
    set_target_properties(${module} PROPERTIES PREFIX "" OUTPUT_NAME ${file_name}
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} CXX_VISIBILITY_PRESET hidden)
    # Every symbol resolved at build time; only the entry point is exported.
    target_link_options(${module} PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL)
  endforeach()
  install(TARGETS ondrel_desktop ondrel_webview LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/ondrel)
  # The program is defined after the areas: building it builds the modules it loads.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL add_dependencies ondrel ondrel_desktop ondrel_webview)
else()
  message(STATUS "GTK, Ayatana AppIndicator or WebKitGTK missing: headless platform only")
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
