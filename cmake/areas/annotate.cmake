# Marker drawing benchmark (a separate program, not a test): run build/<dir>/annotate_bench.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(annotate_bench ${CMAKE_SOURCE_DIR}/bench/annotate_bench.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/png_writer.cpp)
  target_include_directories(annotate_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(annotate_bench PRIVATE ondrel_server benchmark::benchmark)
endif()
