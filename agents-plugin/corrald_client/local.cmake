# The local primary engine's planning cycle, its production services and the
# supervisor start. A library of its own: it drives the keeper start and the
# inventory (vantory_app_keeper), which link this module's client library.
add_library(vantory_corrald_local
  ${CMAKE_CURRENT_LIST_DIR}/local_cycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ensure_started.cpp)
vantory_target(vantory_corrald_local)
target_include_directories(vantory_corrald_local PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantory_corrald_local PUBLIC vantory_corrald_client vantory_app_keeper vantory_engine_install
  vantory_kit vantory_applog vantory_enginelog fmt::fmt)
