# Update now against recording fake engines.
vantory_test(corrald_client_update_now_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_now_test.cpp
  LIBS vantory_corrald_client vantory_app_store vantory_e2e_harness vantory_testing)
vantory_test_program(corrald_client_update_now_test VANTORY_FAKE_ENGINE fake_engine)
