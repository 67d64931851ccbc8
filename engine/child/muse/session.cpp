#include "engine/child/muse/session.hpp"

#include <fmt/format.h>

#include <utility>

#include "engine/enginelog/escape.hpp"

namespace child {

bool muse_workflow_running(const Muse& muse) {
  if (!muse.session) return false;
  return muse.session->state.with([](const MuseState& state) { return state.workflow.has_value(); });
}

MuseSessionPtr make_muse_session(std::string agent_id, const protocol::MuseMsp& spawn,
                                 std::optional<std::string> resume_session_id, const ChildState& child,
                                 const ChildConfig& config, std::uint32_t pid, bool bypass_launch,
                                 std::optional<std::filesystem::path> data_root) {
  auto session = std::make_shared<MuseSession>();
  session->agent_id = std::move(agent_id);
  session->spawn = spawn;
  session->resume_session_id = std::move(resume_session_id);
  session->usage_poll_interval = config.muse_usage_poll;
  session->probe_tick = config.muse_probe_tick;
  session->probe_silence = config.muse_silence;
  session->start_deadline = config.muse_start_deadline;
  session->mirror_period = config.muse_mirror_period;
  session->pid = pid;
  session->bypass_launch = bypass_launch;
  session->data_root = std::move(data_root);
  session->child = child;
  session->signal_filter = config.signal_filter;
  session->state.with([&](MuseState& s) {
    s.phase = MusePhase::Starting;
    s.effort = spawn.reasoning_effort;
    if (!spawn.house_rules.empty()) s.rules_reason = "spawn";
  });
  return session;
}

std::string log_agent(const MuseSession& session) { return "agent=" + enginelog::value(session.agent_id); }

std::string log_agent_pid(const MuseSession& session) {
  return fmt::format("agent={} pid={}", enginelog::value(session.agent_id), session.pid);
}

}  // namespace child
