# Sending and routing, request gates, the frame loop with the welcome check,
# the supervisor, legacy and peer engines.
list(APPEND corrald_client_sources
  ${CMAKE_CURRENT_LIST_DIR}/welcome_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/probe_family.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secondary.cpp)
list(APPEND corrald_client_libs vantory_build vantory_kit vantory_protocol vantory_applog vantory_enginelog Boost::json fmt::fmt)
