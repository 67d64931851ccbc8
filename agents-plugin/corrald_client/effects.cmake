# The application side of the frame effects (turn, send, session, route, take
# watch, browser relay), the helpers other parts call, restart work, the
# update threads, the remote engine cycle and the history rows.
list(APPEND corrald_client_sources
  ${CMAKE_CURRENT_LIST_DIR}/app_effects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_helpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/restart_work.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_cycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_rows.cpp)
list(APPEND corrald_client_libs vantory_app_store vantory_workspace vantory_applog vantory_enginelog fmt::fmt)
