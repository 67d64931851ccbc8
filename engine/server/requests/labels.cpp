/*
 * Carries a connection from its numbered record, through its entry in the client table, to the run
 * id that replaces the number in its label.
 */
#include "engine/server/requests/labels.hpp"

#include <utility>

#include <fmt/format.h>

namespace server {

ConnHandle new_connection(OutQueueSender out) { return Connection::create(std::move(out)); }

ClientRegistration register_connection(std::shared_ptr<Shared> shared, const ConnHandle& connection) {
  return register_client(std::move(shared), connection);
}

void set_connection_run_id(Connection& connection, std::optional<std::string> run_id) {
  // The first id wins: after "run-a", a later "run-b" returns here.
  if (!run_id || connection.run_id()) return;
  connection.set_run_id(std::move(run_id));
}

std::string connection_label(const Connection& connection) {
  if (auto run_id = connection.run_id()) return std::move(*run_id);
  return fmt::format("conn:{}", connection.id());
}

}  // namespace server
