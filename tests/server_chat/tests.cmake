# The loopback server and client of the HTTP core's own tests.
target_sources(${TEST_TARGET} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/server_http/http_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server_http/test_server.cpp)
