# The side-by-side benchmark's own program (bench/run.sh runs it); a program, not a test.
# Built with everything else so that a change to the code it drives cannot leave it broken.
add_executable(ondrel_bench
  ${CMAKE_SOURCE_DIR}/bench/tool/main.cpp
  ${CMAKE_SOURCE_DIR}/bench/tool/analysis.cpp
  ${CMAKE_SOURCE_DIR}/bench/tool/annotate.cpp
  ${CMAKE_SOURCE_DIR}/bench/tool/bare_codecs.cpp
  ${CMAKE_SOURCE_DIR}/bench/tool/jobs.cpp
  ${CMAKE_SOURCE_DIR}/bench/tool/probe.cpp
  ${CMAKE_SOURCE_DIR}/bench/tool/report.cpp
  ${CMAKE_SOURCE_DIR}/bench/tool/stream.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/png_writer.cpp)
target_include_directories(ondrel_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(ondrel_bench PRIVATE ondrel_server PNG::PNG PkgConfig::TURBOJPEG)

# The simdjson floors: the import peer, the start's and the streamed answer's. Only where
# simdjson is installed (`scripts/install-deps.sh --bench`); nothing else needs them.
find_package(simdjson QUIET)
if(simdjson_FOUND)
  add_executable(import_peer ${CMAKE_SOURCE_DIR}/bench/peers/import_peer.cpp)
  target_link_libraries(import_peer PRIVATE simdjson::simdjson Threads::Threads)
  add_executable(history_floor ${CMAKE_SOURCE_DIR}/bench/peers/history_floor.cpp)
  target_link_libraries(history_floor PRIVATE simdjson::simdjson Threads::Threads)
  add_executable(stream_floor ${CMAKE_SOURCE_DIR}/bench/peers/stream_floor.cpp)
  target_link_libraries(stream_floor PRIVATE ondrel_server simdjson::simdjson Threads::Threads)
endif()

# The analysis row's `claude`: the tests' fake tool, built here when the tests are not (the
# bench's own build turns them off; tests/ defines the target otherwise, later than here).
if(DEFINED BUILD_TESTING AND NOT BUILD_TESTING)
  include(${CMAKE_SOURCE_DIR}/tests/fake_tools/fake_tool.cmake)
endif()
