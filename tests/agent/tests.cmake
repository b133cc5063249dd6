# These tests start the real agent, which always listens on 127.0.0.1:21212.
add_dependencies(${TEST_TARGET} ondrel)
list(APPEND TEST_PROPERTIES RESOURCE_LOCK port21212)
