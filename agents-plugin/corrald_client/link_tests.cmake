# The link's tests: the pure parts and the probes against a server of the
# test's own, the fake engine's scripted misbehaviour, and the real engine.
vantory_test(corrald_client_link_test
  SOURCES link_probes_test.cpp link_test.cpp link_engine_test.cpp
  LIBS vantory_corrald_client vantory_e2e_agent_session)
vantory_test_program(corrald_client_link_test VANTORY_FAKE_ENGINE fake_engine)
vantory_test_program(corrald_client_link_test VANTORY_FAKE_CLAUDE fake_claude)
vantory_test_program(corrald_client_link_test VANTORY_CORRALD corrald)
