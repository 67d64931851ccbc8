# Tests of the client state, frame handler, activity, update state and link loss.
vantory_test(corrald_client_state_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/client_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client_activity_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client_update_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client_frames_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client_link_loss_test.cpp
  LIBS vantory_corrald_client)
