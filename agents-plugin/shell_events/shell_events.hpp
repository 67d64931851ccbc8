// The plug-in's event emission through the shell: the store's announcements
// (workspace_lock::Emitter) and the engine client's events
// (corrald_client::AppHandle::emit) reach the pages through api::App::emit.
// Both hold the application handle by reference: it outlives the plug-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/corrald_client/state/client.hpp"
#include "agents-plugin/workspace_lock/lock.hpp"
#include "app/api/app.hpp"

namespace shell_events {

class Emitter final : public workspace_lock::Emitter {
 public:
  explicit Emitter(api::App& app) : app_(app) {}
  std::expected<void, std::string> emit(std::string_view event, std::optional<std::string> payload) override;

 private:
  api::App& app_;  // not owned
};

// The engine client's view of the application, emission only; the plug-in's
// state derives from it and fills in the rest.
class ClientApp : public corrald_client::AppHandle {
 public:
  explicit ClientApp(api::App& app) : app_(app) {}
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;

 protected:
  api::App& app_;  // not owned
};

}  // namespace shell_events
