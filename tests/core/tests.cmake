# The text tests check the code's own answers for ASCII against ICU's.
target_link_libraries(${TEST_TARGET} PRIVATE ICU::uc)
