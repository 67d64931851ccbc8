# Muse agents end to end: the real corrald runs the fake `muse serve` of the
# same build tree.
vantory_e2e_test(engine_muse_e2e_test e2e/muse_test.cpp LIBS vantory_e2e_agent_session)
vantory_test_program(engine_muse_e2e_test VANTORY_FAKE_MUSE fake_muse)
