# The planning cycle and the supervisor start for real: a network namespace of
# the test's own (the slot ports are fixed), fake engines on the ports, a
# tmux server of its own and the built corrald as the shipped engine.
vantory_test(corrald_client_local_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/local_cycle_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ensure_started_test.cpp
  LIBS vantory_corrald_local vantory_e2e_harness vantory_testing)
vantory_test_program(corrald_client_local_test VANTORY_FAKE_ENGINE fake_engine)
vantory_test_program(corrald_client_local_test VANTORY_CORRALD corrald)
