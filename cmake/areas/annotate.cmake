# Marker drawing benchmark (a separate program, not a test): run build/<dir>/annotate_bench.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(annotate_bench ${CMAKE_SOURCE_DIR}/bench/annotate_bench.cpp
    ${CMAKE_SOURCE_DIR}/tests/annotate/png_writer.cpp)
  target_link_libraries(annotate_bench PRIVATE ondrel_lib benchmark::benchmark)
endif()
