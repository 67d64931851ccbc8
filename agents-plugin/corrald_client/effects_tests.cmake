# Tests of the application's frame effects, helpers, restart work, update
# threads, remote cycle and history rows.
vantory_test(corrald_client_effects_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/effects_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/effects_helpers_test.cpp
  LIBS vantory_corrald_client vantory_app_store vantory_testing)

# Against the real corrald with fake_claude; the update threads with real tmux.
vantory_test(corrald_client_effects_e2e_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/effects_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_threads_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/remote_cycle_test.cpp
  LIBS vantory_corrald_client vantory_app_store vantory_e2e_agent_session vantory_e2e_harness vantory_testing)
vantory_test_program(corrald_client_effects_e2e_test VANTORY_FAKE_CLAUDE fake_claude)
vantory_test_program(corrald_client_effects_e2e_test VANTORY_CORRALD corrald)
