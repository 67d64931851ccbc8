#include "agents-plugin/hosts_and_terminals/command_run/step.hpp"

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "kit/utf8.hpp"

namespace command_run {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds st_left(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  // Round up: any time left, however small, still runs the step.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

std::string st_timeout(std::string_view label) {
  applog::warn("gui.command_start_timeout", "step=" + std::string(label));
  return "runStartFailed";
}

}  // namespace

std::string status_debug(const spawn_gate::ExitStatus& status) {
  if (const auto code = status.code()) return fmt::format("Some({})", *code);
  return "None";
}

std::expected<subprocess::Output, std::string> StartBudget::output(spawn_gate::Command& command) {
  const auto stopped = [this] {
    return std::string(cancel_->load(std::memory_order_acquire) ? "runCancelled" : "runStartFailed");
  };
  if (cancel_->load(std::memory_order_acquire)) return std::unexpected(stopped());
  const auto left = st_left(deadline_);
  if (left.count() == 0) return std::unexpected(stopped());
  subprocess::CaptureBudget limits;
  limits.timeout = left;
  limits.stdout_cap = 65536;
  limits.stderr_cap = 65536;
  auto ran = subprocess::capture_until(command, std::nullopt, limits, cancel_.get());
  if (!ran) {
    if (ran.error().kind == subprocess::CaptureError::Kind::TimedOut) return std::unexpected(stopped());
    return std::unexpected(ran.error().describe());
  }
  auto out = std::move(*ran).into_output();
  if (!out) return std::unexpected(std::string("tmux output over 64 KiB"));
  return std::move(*out);
}

std::expected<std::string, std::string> run_start_step(spawn_gate::Command command,
                                                       std::optional<std::string_view> stdin_bytes,
                                                       std::string_view label, const StartBudget& budget) {
  if (budget.cancelled().load(std::memory_order_acquire)) return std::unexpected(std::string("runCancelled"));
  const auto left = st_left(budget.deadline());
  if (left.count() == 0) return std::unexpected(st_timeout(label));
  subprocess::CaptureBudget limits;
  limits.timeout = left;
  limits.grace = std::chrono::seconds(1);
  limits.stdout_cap = 65536;
  limits.stderr_cap = 65536;
  auto ran = subprocess::capture_until(command, stdin_bytes, limits, &budget.cancelled());
  if (!ran) {
    if (ran.error().kind != subprocess::CaptureError::Kind::TimedOut)
      return std::unexpected(std::string("runStartFailed"));
    if (budget.cancelled().load(std::memory_order_acquire)) return std::unexpected(std::string("runCancelled"));
    return std::unexpected(st_timeout(label));
  }
  if (ran->status.code() == 255) return std::unexpected(std::string("hostUnreachable"));
  if (!ran->status.success())
    return std::unexpected(fmt::format("{} failed (status {})", label, status_debug(ran->status)));
  if (ran->stdout_truncated) return std::unexpected(std::string("runStartFailed"));
  return kit::lossy_utf8(ran->stdout_bytes);
}

}  // namespace command_run
