// The past-session search over every history source at once: one thread per
// source under one deadline, the answers merged into rows (a source that did
// not answer is shown from its last answer), ordered and cut to the limit,
// with one status per source.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/agents/state/app_state/history_state.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/history_rows.hpp"
#include "agents-plugin/history_and_disk/history/sources.hpp"
#include "agents-plugin/history_and_disk/history/worker.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace history {

inline constexpr std::chrono::milliseconds kQueryTimeout{3000};

struct HistoryRequest {
  std::string query;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> current_project_id;
  bool refresh = false;
};

struct HistoryHostStatus {
  std::optional<std::string> host_id;
  std::string state;  // "ok", "offline", "unsupported", "building"
  std::uint32_t indexed_files = 0;
  std::uint32_t total_files = 0;
  bool operator==(const HistoryHostStatus&) const = default;
};

struct HistoryResult {
  std::vector<corrald_client::HistoryRow> rows;
  std::vector<HistoryHostStatus> hosts;
  // {"rows":[...],"hosts":[...]}
  std::string to_json() const;
};

// 50 when absent; then at least 1 and at most 200.
std::uint32_t effective_limit(std::optional<std::uint32_t> limit);

// The query split at whitespace, each term lower-cased.
std::vector<std::string> query_terms(const std::string& query);

HistoryResult fan_out(const workspace::Workspace& ws, const std::optional<std::filesystem::path>& clone_root,
                      const std::vector<HostSource>& sources, HistoryCache& cache, const HistoryRequest& request,
                      std::chrono::milliseconds timeout);

}  // namespace history
