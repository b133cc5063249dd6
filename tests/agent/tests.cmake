# These tests start the agent, which always listens on 127.0.0.1:21212: the program runs in a
# network of its own (support/private_network.h).
add_dependencies(${TEST_TARGET} ondrel_test_agent)
target_compile_definitions(${TEST_TARGET} PRIVATE ONDREL_TEST_PRIVATE_NETWORK=1)
# Where the machine allows no network namespace the program prints why and exits with 77
# (support/main/test_main.cpp): skipped, not passed. Under CI=true it fails instead.
list(APPEND TEST_PROPERTIES SKIP_RETURN_CODE 77)
