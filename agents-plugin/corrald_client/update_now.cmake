# Update now: replacing the local and remote engines on the user's request.
list(APPEND corrald_client_sources ${CMAKE_CURRENT_LIST_DIR}/update_now.cpp)
list(APPEND corrald_client_libs vantory_app_store vantory_workspace vantory_enginelog fmt::fmt)
