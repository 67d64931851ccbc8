# Codex agents end to end: the real corrald runs the fake `codex app-server`
# of the same build tree.
vantory_e2e_test(engine_codex_e2e_test e2e/codex_test.cpp LIBS vantory_e2e_agent_session)
vantory_test_program(engine_codex_e2e_test VANTORY_FAKE_CODEX fake_codex)
