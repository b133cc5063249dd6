# The settings window's page: built with Vite when node and npm are present, then every file
# of the build is compiled into ondrel_app as a byte table, with the window icon decoded.
set(ONDREL_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(ONDREL_UI_DIST ${CMAKE_BINARY_DIR}/ui/dist)
set(ONDREL_UI_STAMP ${CMAKE_BINARY_DIR}/ui/build.stamp)
set(ONDREL_WINDOW_ICON ${CMAKE_SOURCE_DIR}/icons/32x32.png)
set(ONDREL_EMBEDDED_CPP ${CMAKE_BINARY_DIR}/generated/ondrel_embedded_files.cpp)

file(GLOB_RECURSE ONDREL_UI_SOURCES CONFIGURE_DEPENDS
  ${ONDREL_UI_DIR}/src/* ${ONDREL_UI_DIR}/public/*)
list(APPEND ONDREL_UI_SOURCES
  ${ONDREL_UI_DIR}/index.html ${ONDREL_UI_DIR}/vite.config.js
  ${ONDREL_UI_DIR}/package.json ${ONDREL_UI_DIR}/package-lock.json)

option(ONDREL_BUILD_UI "Build the settings page with Vite (needs node and npm)" ON)
find_program(ONDREL_NODE node)
find_program(ONDREL_NPM npm)
if(ONDREL_BUILD_UI AND ONDREL_NODE AND ONDREL_NPM)
  set(ONDREL_UI_BUILT 1)
  add_custom_command(OUTPUT ${ONDREL_UI_STAMP}
    COMMAND ${CMAKE_COMMAND} -DUI_DIR=${ONDREL_UI_DIR} -DOUT_DIR=${ONDREL_UI_DIST}
            -DNODE=${ONDREL_NODE} -DNPM=${ONDREL_NPM} -DSTAMP=${ONDREL_UI_STAMP}
            -P ${CMAKE_SOURCE_DIR}/cmake/ui_build.cmake
    DEPENDS ${ONDREL_UI_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/ui_build.cmake
    COMMENT "Building the settings page (Vite)"
    VERBATIM)
else()
  # A build that turns the page off on purpose (the sanitizer builds) is told nothing.
  if(ONDREL_BUILD_UI)
    message(WARNING "The settings page is not built (node or npm missing); only its logo is embedded")
  endif()
  set(ONDREL_UI_BUILT 0)
  add_custom_command(OUTPUT ${ONDREL_UI_STAMP}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${ONDREL_UI_DIST}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ONDREL_UI_DIST}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${ONDREL_UI_DIR}/public ${ONDREL_UI_DIST}
    COMMAND ${CMAKE_COMMAND} -E touch ${ONDREL_UI_STAMP}
    DEPENDS ${ONDREL_UI_SOURCES}
    VERBATIM)
endif()

add_executable(ondrel_embed_files ${CMAKE_SOURCE_DIR}/cmake/tools/embed_files.cpp)
target_link_libraries(ondrel_embed_files PRIVATE PNG::PNG)

add_custom_command(OUTPUT ${ONDREL_EMBEDDED_CPP}
  COMMAND ondrel_embed_files ${ONDREL_EMBEDDED_CPP} ${ONDREL_UI_DIST} ${ONDREL_WINDOW_ICON} ${ONDREL_UI_BUILT}
  DEPENDS ondrel_embed_files ${ONDREL_UI_STAMP} ${ONDREL_WINDOW_ICON}
  COMMENT "Embedding the settings page"
  VERBATIM)
target_sources(ondrel_app PRIVATE ${ONDREL_EMBEDDED_CPP})

# The embedded page over plain HTTP, for the browser tests and for a look in a browser.
add_executable(ondrel_page_server ${CMAKE_SOURCE_DIR}/cmake/tools/page_server.cpp)
target_link_libraries(ondrel_page_server PRIVATE ondrel_app)
