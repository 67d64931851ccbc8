# The relay sub-commands of the real corrald (mcp-bridge, stdio-relay,
# wsl-relay); the WSL relay also against the Python client in tests/tools/.
vantory_e2e_test(engine_subcommands_e2e_test e2e/subcommands_test.cpp LIBS vantory_engine_server)
set_property(SOURCE e2e/subcommands_test.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  VANTORY_WSL_CLIENT="${PROJECT_SOURCE_DIR}/tests/tools/wsl_client.py")
