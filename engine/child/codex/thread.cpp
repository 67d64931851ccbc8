/*
 * The Codex driver's log lines and answers take their text from here: enum values become fixed
 * subtype names, and a thread's agent id and pid become leading log fields.
 */
#include "engine/child/codex/thread.hpp"

#include <fmt/format.h>

#include "engine/enginelog/escape.hpp"

namespace child {

std::string_view app_request_kind_name(AppRequestKind kind) {
  switch (kind) {
    case AppRequestKind::mcp_status:
      return "mcp_status";
    case AppRequestKind::codex_config_list:
      return "codex_config_list";
    case AppRequestKind::codex_config_set:
      return "codex_config_set";
  }
  // Reached only for a value outside the enumerators.
  return "mcp_status";
}

std::string log_agent(const CodexThread& thread) { return "agent=" + enginelog::value(thread.agent_id); }

std::string log_agent_pid(const CodexThread& thread) {
  return fmt::format("agent={} pid={}", enginelog::value(thread.agent_id), thread.pid);
}

}  // namespace child
