// The history search's sources (this computer's engine first, then each
// remote host's) and the term filter the merge applies to their rows.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/history_and_disk/history/source.hpp"
#include "engine/protocol/server_msg.hpp"

namespace history {

// One source of past sessions. The local engine's has neither host id nor
// base folder; the client answers the history queries.
struct HostSource {
  std::optional<std::string> host_id;
  std::optional<std::string> base_root;  // the host's remote base folder, when known
  corrald_client::ClientPtr client;
  std::shared_ptr<HistorySource> source;  // the client's history requests (or a test's stand-in)
};

// `local` (when there is one) first, then one source per client of `clients`
// whose endpoint is a remote host, by host id; clients of this computer's
// engines are skipped. A host's base folder is looked up in `base_roots`
// (host id -> the host's remoteBaseRoot).
std::vector<HostSource> host_sources(const corrald_client::ClientPtr& local,
                                     const std::vector<corrald_client::ClientPtr>& clients,
                                     const std::map<std::string, std::optional<std::string>>& base_roots);

// The rows in which every term (already lower-cased) occurs in the title,
// AI title and first prompt joined by line feeds and lower-cased; no terms
// keep every row. Kept rows are copies without their snippet, marked as
// matched in "title" when there are terms. Lower-casing is ASCII only.
std::vector<protocol::HistorySession> filter_rows(const std::vector<protocol::HistorySession>& rows,
                                                  const std::vector<std::string>& terms);

}  // namespace history
