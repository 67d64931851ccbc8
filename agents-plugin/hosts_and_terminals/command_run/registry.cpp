#include "agents-plugin/hosts_and_terminals/command_run/registry.hpp"

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"

namespace command_run {

void emit_run(const EventSink& sink, std::string_view agent_id, const RunRecord& record) {
  std::string payload;
  record.to_json(payload);
  auto sent = sink ? sink(fmt::format("gui:command:{}", agent_id), payload)
                   : std::expected<void, std::string>(std::unexpected(std::string("no event sink")));
  if (!sent)
    applog::warn("gui.command_emit", fmt::format("agent={} run={} err={}", enginelog::value(agent_id), record.run_id,
                                                 enginelog::value(sent.error())));
}

void Registry::insert(RunEntry entry) {
  std::string id = entry.record.run_id;
  const std::lock_guard lock(mutex);
  runs.insert_or_assign(std::move(id), std::move(entry));
}

void Registry::remove(std::string_view run_id) {
  const std::lock_guard lock(mutex);
  if (auto it = runs.find(std::string(run_id)); it != runs.end()) runs.erase(it);
}

std::expected<LiveTarget, std::string> Registry::live_target(std::string_view agent_id, std::string_view run_id) {
  const std::lock_guard lock(mutex);
  const auto it = runs.find(std::string(run_id));
  if (it == runs.end() || it->second.agent_id != agent_id) return std::unexpected(std::string("runNotFound"));
  if (it->second.record.state == RunState::finished) return std::unexpected(std::string("runFinished"));
  if (!it->second.live) return std::unexpected(std::string("runStarting"));
  return *it->second.live;
}

std::vector<RunRecord> Registry::list(std::string_view agent_id) {
  std::vector<RunRecord> out;
  const std::lock_guard lock(mutex);
  for (const auto& [id, entry] : runs) {
    if (entry.agent_id == agent_id) out.push_back(entry.record);
  }
  return out;
}

std::expected<void, std::string> Registry::cancel(std::string_view agent_id, std::string_view run_id) {
  const std::lock_guard lock(mutex);
  const auto it = runs.find(std::string(run_id));
  if (it == runs.end() || it->second.agent_id != agent_id) return std::unexpected(std::string("runNotFound"));
  if (it->second.record.state != RunState::finished) it->second.cancel->store(true, std::memory_order_release);
  return {};
}

std::expected<void, std::string> Registry::ack(std::string_view agent_id, std::string_view run_id) {
  const std::lock_guard lock(mutex);
  const auto it = runs.find(std::string(run_id));
  if (it == runs.end() || it->second.agent_id != agent_id) return std::unexpected(std::string("runNotFound"));
  if (it->second.record.state == RunState::finished) runs.erase(it);
  return {};
}

std::optional<RunRecord> Registry::update(std::string_view run_id, const std::function<void(RunEntry&)>& change) {
  const std::lock_guard lock(mutex);
  const auto it = runs.find(std::string(run_id));
  if (it == runs.end()) return std::nullopt;
  change(it->second);
  return it->second.record;
}

void note_needs_input(Registry& runs, const EventSink& sink, std::string_view agent_id, std::string_view run_id,
                      std::optional<std::string_view> reason) {
  if (reason)
    applog::info("gui.command_needs_input", fmt::format("agent={} run={} reason={}", enginelog::value(agent_id),
                                                        enginelog::value(run_id), *reason));
  const auto copy = runs.update(
      run_id, [&](RunEntry& entry) { entry.record.state = reason ? RunState::needs_input : RunState::running; });
  if (copy) emit_run(sink, agent_id, *copy);
}

}  // namespace command_run
