# The client object and its state, the frame handler, agent activity, the
# engine update state and status, link loss, the event classifiers.
list(APPEND corrald_client_sources
  client.cpp
  client_activity.cpp
  client_event_classify.cpp
  client_update.cpp
  client_frames.cpp
  client_link_loss.cpp)
list(APPEND corrald_client_libs
  vantory_corrald_update vantory_protocol vantory_applog vantory_enginelog vantory_child Boost::json fmt::fmt)
