# Hydration and history requests end to end: the real corrald runs the fake
# `muse serve` and `codex app-server` of the same build tree.
vantory_e2e_test(engine_history_e2e_test e2e/history_test.cpp LIBS vantory_e2e_agent_session)
vantory_test_program(engine_history_e2e_test VANTORY_FAKE_MUSE fake_muse)
vantory_test_program(engine_history_e2e_test VANTORY_FAKE_CODEX fake_codex)
