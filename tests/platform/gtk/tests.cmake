# Every test here starts the agent binary on a virtual display of its own (Xvfb, openbox and a
# private session bus, started by the test program itself), and reads the tray's menu from
# the shell. The agent listens on 127.0.0.1:21212, so the program runs in a network of its own
# (support/private_network.h); the install test installs the shipped program.
add_dependencies(${TEST_TARGET} ondrel ondrel_test_agent)
target_link_libraries(${TEST_TARGET} PRIVATE ondrel_app)
target_compile_definitions(${TEST_TARGET} PRIVATE ONDREL_TEST_PRIVATE_NETWORK=1)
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
# Where the machine allows no network namespace the program prints why and exits with 77
# (support/main/test_main.cpp): skipped, not passed. Under CI=true it fails instead.
list(APPEND TEST_PROPERTIES SKIP_RETURN_CODE 77)
