# The HTTP benchmark's server (bench/http/run.sh builds it); not part of the default build.
add_executable(http_bench_server EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/http/bench_server.cpp)
target_link_libraries(http_bench_server PRIVATE ondrel_server)
