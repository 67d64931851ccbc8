# Peer engine attach: the sibling install's engine on its fixed ports.
list(APPEND corrald_client_sources ${CMAKE_CURRENT_LIST_DIR}/peer_attach.cpp)
list(APPEND corrald_client_libs vantory_engine_dirs vantory_kit vantory_enginelog fmt::fmt)
