# The node routes install through the install tests' fixture.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cli/node_manager/install_fixture.cpp)
