// The plug-in's event emission through the shell: the store's announcements
// (workspace_lock::Emitter) and the engine client's events
// (corrald_client::AppHandle::emit) reach the pages through api::App::emit.
// Both hold the application by reference and emit only while it is whole: a
// thread may keep the plug-in's state a moment past the application's end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "app/api/app.hpp"

namespace shell_events {

class Emitter final : public workspace_lock::Emitter {
 public:
  explicit Emitter(api::App& app) : app_(app), presence_(app.presence()) {}
  std::expected<void, std::string> emit(std::string_view event, std::optional<std::string> payload) override;

 private:
  api::App& app_;  // not owned; used only while presence_ holds
  std::shared_ptr<const api::AppPresence> presence_;
};

// The engine client's view of the application, emission only; the plug-in's
// state derives from it and fills in the rest.
class ClientApp : public corrald_client::AppHandle {
 public:
  explicit ClientApp(api::App& app) : app_(app), presence_(app.presence()) {}
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;

 protected:
  api::App& app_;  // not owned
  std::shared_ptr<const api::AppPresence> presence_;
};

}  // namespace shell_events
