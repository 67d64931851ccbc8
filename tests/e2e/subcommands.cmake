# The relay sub-commands of the real corrald (mcp-bridge, stdio-relay,
# wsl-relay); the WSL relay also against the Python client in tests/tools/.
vantory_e2e_test(engine_subcommands_e2e_test e2e/subcommands_test.cpp)
target_link_libraries(engine_subcommands_e2e_test PRIVATE vantory_engine_server)
target_compile_definitions(engine_subcommands_e2e_test PRIVATE
  VANTORY_WSL_CLIENT="${PROJECT_SOURCE_DIR}/tests/tools/wsl_client.py")
