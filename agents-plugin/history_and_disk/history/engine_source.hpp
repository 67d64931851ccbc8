// The engine client as a history source: each query and reopen preparation
// is one request to the engine, answered through a gate registered under
// the request's id ("history-<pid>-<n>") and waited for with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/history_and_disk/history/source.hpp"

namespace history {

// Waits up to `timeout` for a link whose welcome has come (looking every
// 25 ms), then asks.
std::expected<HistoryReply, HistoryQueryError> engine_query(corrald_client::CorraldClient& client,
                                                            const std::string& text,
                                                            const std::vector<std::string>& cwd_prefixes,
                                                            std::uint32_t limit, std::chrono::milliseconds timeout);
PrepareOutcome engine_prepare_reopen(corrald_client::CorraldClient& client, const std::string& session_id,
                                     const std::string& target_cwd, std::chrono::milliseconds timeout);

class EngineHistorySource final : public HistorySource {
 public:
  explicit EngineHistorySource(corrald_client::ClientPtr client) : client_(std::move(client)) {}
  bool refresh() override;
  std::expected<HistoryReply, HistoryQueryError> query(const std::string& text,
                                                       const std::vector<std::string>& cwd_prefixes,
                                                       std::uint32_t limit,
                                                       std::chrono::milliseconds timeout) override;
  PrepareOutcome prepare_reopen(const std::string& session_id, const std::string& target_cwd,
                                std::chrono::milliseconds timeout) override;

 private:
  corrald_client::ClientPtr client_;
};

}  // namespace history
