# The engine link: its stream and handshake, the threaded link with its
# "corrald-io" thread, the plain socket, the listener owner check and the
# HTTP probes.
list(APPEND corrald_client_sources
  ${CMAKE_CURRENT_LIST_DIR}/link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_net.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener_owner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plain_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/probes.cpp)
list(APPEND corrald_client_libs vantory_protocol vantory_kit vantory_applog vantory_enginelog vantory_asio fmt::fmt)
