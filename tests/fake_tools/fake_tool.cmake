# The fake AI tools: one program, installed under each tool's name by the tests and by the
# bench, which replays what the tools' releases printed (tests/fixtures/tools).
file(GLOB FAKE_TOOL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fake_tools/*.cpp)
add_executable(fake_tool ${FAKE_TOOL_SOURCES})
target_link_libraries(fake_tool PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(fake_tool PRIVATE ONDREL_TOOL_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures/tools")
