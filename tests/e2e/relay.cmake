# The agents' browser tools end to end: the real corrald spawns the fake claude
# with the browser relay, and a fake window answers the relayed calls.
vantory_e2e_test(engine_relay_e2e_test e2e/relay_test.cpp LIBS vantory_e2e_agent_session)
vantory_test_program(engine_relay_e2e_test VANTORY_FAKE_CLAUDE fake_claude)
