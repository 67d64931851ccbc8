// The supervisor of a primary engine client: cycle after cycle it brings the
// engine up, links, serves the link (the frame loop runs on its thread) and
// waits with a back-off that `CorraldClient::wake_reconnect` cuts short; it
// stands aside while the user session ends. A second thread tries every few
// seconds to attach an engine of the other build flavour. Both end when the
// client is stopped, and never give up on an engine otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/engine_services.hpp"

namespace corrald_client {

// The body of "vantory-corrald-supervisor-<label>"; returns once the client
// is stopped.
void run_supervisor(const ClientPtr& client, EngineServices& services);
// The body of "vantory-corrald-peer-retry-<label>".
void run_peer_retry(const ClientPtr& client, EngineServices& services);

// Starts a thread running `body` under `name` (the kernel keeps the first 15
// bytes of a thread's name).
std::thread start_named_thread(std::string name, std::function<void()> body);
// Starts a thread as start_named_thread does (tests put one of their own
// that refuses); throws std::system_error when the system refuses one.
using ThreadStarter = std::function<std::thread(std::string name, std::function<void()> body)>;

// The two threads of one primary client. Destroying it stops the client and
// joins both threads.
class Supervision {
 public:
  // Starts both threads once per client (the client's `started` flag); a
  // second start for the same client starts nothing.
  Supervision(ClientPtr client, std::shared_ptr<EngineServices> services);
  ~Supervision();
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;

  // Stops the client and joins the threads.
  void stop();

 private:
  ClientPtr client_;
  std::shared_ptr<EngineServices> services_;  // outlives both threads
  std::thread supervisor_;
  std::thread peer_retry_;
};

// Sleeps `total` in short slices, ending early once the client is stopped;
// true when it slept the whole time.
bool sleep_unless_stopped(const CorraldClient& client, std::chrono::milliseconds total);

}  // namespace corrald_client
