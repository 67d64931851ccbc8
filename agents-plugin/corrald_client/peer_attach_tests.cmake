# Peer engine attach against fake engines, on ports the kernel chose and on
# the fixed ports inside a network namespace of the test's own.
vantory_test(corrald_client_peer_attach_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_attach_test.cpp
  LIBS vantory_corrald_client vantory_e2e_harness vantory_testing)
vantory_test_program(corrald_client_peer_attach_test VANTORY_FAKE_ENGINE fake_engine)
