# The production hooks of the engine client that reach the keepers and the
# remote deploy: the keeper side of the update threads and the remote side
# of a host's engine cycle with the services of a host's client. A library of
# its own: the keepers and the deploy link the engine client.
add_library(vantory_corrald_hooks
  ${CMAKE_CURRENT_LIST_DIR}/keeper_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_side.cpp)
vantory_target(vantory_corrald_hooks)
target_include_directories(vantory_corrald_hooks PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantory_corrald_hooks PUBLIC vantory_corrald_client vantory_app_keeper vantory_remote_corrald
  vantory_tmux_server vantory_transport vantory_app_store vantory_kit PRIVATE fmt::fmt)

# Against the real things: the tmux keeper's engine in a network namespace of
# its own, the loopback sshd with the real corrald as the host's engine.
vantory_test(corrald_hooks_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/keeper_hooks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/remote_side_test.cpp
    ${PROJECT_SOURCE_DIR}/agents-plugin/remote_corrald/sshd_fixture.cpp
  LIBS vantory_corrald_hooks vantory_applog vantory_build vantory_e2e_harness vantory_testing)
vantory_test_program(corrald_hooks_test VANTORY_CORRALD corrald)
