// A place that answers history searches: an engine's index of the provider
// transcripts on its machine. The engine client is the implementation used
// in the application (engine_source.hpp); tests put their own in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/protocol/server_msg.hpp"

namespace history {

// One query's answer: the sessions and the index's progress (false and zero
// when the engine sent none).
struct HistoryReply {
  std::vector<protocol::HistorySession> sessions;
  bool building = false;
  std::uint32_t indexed_files = 0;
  std::uint32_t total_files = 0;
};

enum class HistoryQueryError {
  Unsupported,  // the engine offers no history
  Unavailable,  // no link, no reply in time, or the engine refused
};

// What a reopen's preparation answered.
struct PrepareReady {
  std::optional<std::string> branch;
  bool operator==(const PrepareReady&) const = default;
};
struct PrepareRefused {
  std::string code;  // the engine's error code
  bool operator==(const PrepareRefused&) const = default;
};
struct PrepareUnsupported {
  bool operator==(const PrepareUnsupported&) const = default;
};
struct PrepareUnavailable {
  bool operator==(const PrepareUnavailable&) const = default;
};
using PrepareOutcome = std::variant<PrepareReady, PrepareRefused, PrepareUnsupported, PrepareUnavailable>;

class HistorySource {
 public:
  virtual ~HistorySource() = default;
  // Asks for a re-index now, without waiting; true when the request went out.
  virtual bool refresh() = 0;
  virtual std::expected<HistoryReply, HistoryQueryError> query(const std::string& text,
                                                               const std::vector<std::string>& cwd_prefixes,
                                                               std::uint32_t limit,
                                                               std::chrono::milliseconds timeout) = 0;
  // Asks the engine to make the session's transcript continuable from
  // `target_cwd`.
  virtual PrepareOutcome prepare_reopen(const std::string& session_id, const std::string& target_cwd,
                                        std::chrono::milliseconds timeout) = 0;
};

}  // namespace history
