// child::spawn: turns one spawn request into a running provider child. It starts
// the program with three pipes, builds the handle's shared state, starts the
// child's four tasks (stdin writer, stdout pump, stderr capture, exit watcher) on
// the given io_context, logs the start and queues the provider's first request.
// A Codex or Muse child also gets its driver (its output goes to the driver
// through the seam) and the driver's own tasks: the Codex thread-start
// deadline; the Muse session-start deadline, usage poll, turn probe and
// journal mirror.
// It never waits for the provider and never looks for an existing child: reuse,
// limits and owner claims are the dispatcher's business.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/child/config.hpp"
#include "engine/child/handle.hpp"
#include "engine/protocol/client_msg.hpp"

namespace boost::asio {
class io_context;
}

namespace child {

struct SpawnRequest {
  std::string agent_id{};
  std::vector<std::string> argv{};
  std::string cwd{};
  std::map<std::string, std::string> env{};        // the request's overrides
  std::map<std::string, std::string> extra_env{};  // the browser relay's entries; win over `env`
  protocol::WireSpawn wire{protocol::ClaudeStreamJson{}};
  std::optional<std::string> resume_session_id{};
  // The broadcast the child publishes on, made by a caller that takes a
  // receiver before the child can publish anything; made here when null.
  std::shared_ptr<Events> events{};
};

// A failed spawn: the message, with the operating system's error as cause when
// the program could not be started.
struct SpawnError {
  std::string message{};
  std::optional<std::string> cause{};
  // "message: cause", for the "spawn_failed ... err=" log line.
  std::string chain() const { return cause ? message + ": " + *cause : message; }
};

std::expected<ChildPtr, SpawnError> spawn(boost::asio::io_context& io, SpawnRequest request, ChildConfig config);

}  // namespace child
