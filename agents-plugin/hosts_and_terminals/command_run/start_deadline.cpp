#include "agents-plugin/hosts_and_terminals/command_run/start_deadline.hpp"

#include "agents-plugin/base/applog/applog.hpp"

namespace command_run {

std::expected<void, std::string> start_deadline_check(const std::atomic<bool>& cancelled,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      std::string_view step,
                                                      std::chrono::steady_clock::time_point now) {
  if (cancelled.load()) return std::unexpected(std::string("runCancelled"));
  if (now < deadline) return {};
  applog::warn("gui.command_start_timeout", "step=" + std::string(step));
  return std::unexpected(std::string("runStartFailed"));
}

}  // namespace command_run
