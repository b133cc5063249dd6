# The agent's server fixture, its loopback client, and the install tests' download fixture.
target_sources(${TEST_TARGET} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/server_http/http_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server_http/test_server.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server_routes/agent_server.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node_install/fixture_server.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node_install/install_fixture.cpp)
