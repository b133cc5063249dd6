# These tests start the agent, which always listens on 127.0.0.1:21212: the program runs in a
# network of its own (support/private_network.h).
add_dependencies(${TEST_TARGET} ondrel_test_agent)
target_compile_definitions(${TEST_TARGET} PRIVATE ONDREL_TEST_PRIVATE_NETWORK=1)
