#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell_lines.hpp"

#include <signal.h>

#include <cerrno>
#include <initializer_list>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "kit/utf8.hpp"

namespace transport {

subprocess::CaptureBudget remote_budget(std::chrono::milliseconds budget) {
  subprocess::CaptureBudget b;
  b.timeout = budget;
  b.grace = std::chrono::seconds(2);
  b.stdout_cap = std::size_t{64} << 20;
  b.stderr_cap = std::size_t{64} << 10;
  b.keep_stderr_tail = true;
  return b;
}

namespace {

std::expected<subprocess::Captured, std::string> run_outcome(
    std::expected<subprocess::Captured, subprocess::CaptureError> captured, const subprocess::CaptureBudget& budget,
    std::string_view label) {
  if (captured) return std::move(*captured);
  const subprocess::CaptureError& err = captured.error();
  switch (err.kind) {
    case subprocess::CaptureError::Kind::Spawn:
      return std::unexpected(fmt::format("failed to start {}: {}", label, err.describe()));
    case subprocess::CaptureError::Kind::TimedOut:
      applog::warn("remote.timed_out", fmt::format("op={} budget_ms={}", label, budget.timeout.count()));
      return std::unexpected(fmt::format(
          "{} timed out after {}s", label, std::chrono::duration_cast<std::chrono::seconds>(budget.timeout).count()));
    case subprocess::CaptureError::Kind::Io:
      break;
  }
  return std::unexpected(fmt::format("{} failed: {}", label, err.describe()));
}

}  // namespace

std::expected<subprocess::Captured, std::string> run_with_budget(spawn_gate::Command& command,
                                                                 std::optional<std::string_view> stdin_bytes,
                                                                 const subprocess::CaptureBudget& budget,
                                                                 std::string_view label) {
  return run_outcome(subprocess::capture_until(command, stdin_bytes, budget), budget, label);
}

std::expected<subprocess::Captured, std::string> run_with_budget_streaming(
    spawn_gate::Command& command, std::optional<std::string_view> stdin_bytes,
    const subprocess::CaptureBudget& budget, std::string_view label, const subprocess::StdoutSink& on_stdout) {
  return run_outcome(subprocess::capture_streaming(command, stdin_bytes, budget, on_stdout), budget, label);
}

subprocess::CaptureBudget exec_budget(std::chrono::seconds budget) {
  return remote_budget(budget);
}

subprocess::CaptureBudget bounded_shell_budget(std::chrono::milliseconds budget) {
  subprocess::CaptureBudget b;
  b.timeout = budget;
  b.grace = std::chrono::seconds(1);
  b.stdout_cap = std::size_t{8} << 20;
  b.stderr_cap = std::size_t{8} << 20;
  b.keep_stderr_tail = false;
  return b;
}

std::string wsl_outcome(bool exited_normally, int exit_code, std::string_view text) {
  if (!exited_normally) return "exit:signal";
  if (exit_code == 0) return "ok";
  if (text.find("WSL_E_DISTRO_NOT_FOUND") != std::string_view::npos ||
      text.find("DISTRO_NOT_FOUND") != std::string_view::npos)
    return "distroMissing";
  return fmt::format("exit:{}", exit_code);
}

std::string wsl_outcome(const spawn_gate::ExitStatus& status, std::string_view text) {
  const std::optional<int> code = status.code();
  return wsl_outcome(code.has_value(), code.value_or(0), text);
}

namespace {

long long run_elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool run_says_missing_program(std::string_view error) {
  return error.find("failed to start") != std::string_view::npos &&
         (error.find("os error 2") != std::string_view::npos || error.find("No such file") != std::string_view::npos ||
          error.find("cannot find the file") != std::string_view::npos);
}

}  // namespace

std::expected<subprocess::Captured, std::string> exec_bounded(const Transport& transport,
                                                              const std::vector<std::string>& argv,
                                                              std::chrono::seconds budget) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<spawn_gate::Command> command = transport.command(argv);
  if (!command) return std::unexpected(std::string("execBoundedNeedsRemoteTransport"));
  auto captured = run_with_budget(*command, std::nullopt, exec_budget(budget), "transport exec");
  if (!transport.is_wsl()) return captured;
  if (!captured) {
    const bool missing = run_says_missing_program(captured.error());
    applog::info("transport.wsl", fmt::format("op=run outcome={} dur_ms={}", missing ? "wslMissing" : "exit:spawn",
                                              run_elapsed_ms(start)));
    if (missing) return std::unexpected(std::string("wslMissing"));
    return captured;
  }
  const std::string text = kit::lossy_utf8(captured->stdout_bytes) + kit::lossy_utf8(captured->stderr_bytes);
  const std::string outcome = wsl_outcome(captured->status, text);
  applog::info("transport.wsl", fmt::format("op=run outcome={} dur_ms={}", outcome, run_elapsed_ms(start)));
  if (outcome == "distroMissing") return std::unexpected(outcome);
  return captured;
}

namespace {

// kill() and kill(1) read 0 as the caller's own group and a negative pid as
// a group or as every process: on any box such a pid names no one process.
bool run_names_one_process(std::int64_t pid) { return pid > 0 && pid <= std::numeric_limits<pid_t>::max(); }

}  // namespace

bool process_alive(const Transport& transport, std::int64_t pid, std::chrono::seconds budget) {
  if (!run_names_one_process(pid)) return false;
  if (transport.is_local()) return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  auto ran = exec_bounded(transport, {"kill", "-0", std::to_string(pid)}, budget);
  if (!ran) return true;
  const std::optional<int> code = ran->status.code();
  // 255 is ssh's own failure: the host was not reached, so nothing is known of the process
  return code == 0 || (transport.is_ssh() && code == 255);
}

std::expected<void, std::string> kill_process(const Transport& transport, std::int64_t pid,
                                              std::string_view signal, std::chrono::seconds budget) {
  if (!run_names_one_process(pid)) return std::unexpected(fmt::format("pid {} names no single process", pid));
  auto ran = exec_bounded(transport, {"kill", fmt::format("-{}", signal), std::to_string(pid)}, budget);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->status.code() != 0)
    return std::unexpected(fmt::format("kill -{} exited {}", signal, exit_code_text(ran->status)));
  return {};
}

std::expected<RunResult, std::string> remote_exec_capped(spawn_gate::Command& command,
                                                         std::optional<std::string_view> stdin_bytes,
                                                         std::chrono::seconds budget) {
  auto captured = run_with_budget(command, stdin_bytes, exec_budget(budget), "remote exec");
  if (!captured) return std::unexpected(std::move(captured.error()));
  if (captured->stdout_truncated) {
    return std::unexpected(
        fmt::format("remote exec printed more output than is read ({} bytes kept)", captured->stdout_bytes.size()));
  }
  return RunResult{std::move(captured->stdout_bytes), captured->status.code()};
}

std::expected<RunResult, std::string> run_bounded(const Transport& transport, std::string_view script,
                                                  std::chrono::milliseconds budget) {
  std::optional<spawn_gate::Command> command = transport.command({"sh", "-c", std::string(script)});
  if (!command) return std::unexpected(std::string("remote seed requires an SSH transport"));
  auto captured = subprocess::capture_until(*command, std::nullopt, bounded_shell_budget(budget));
  if (!captured || captured->stdout_truncated || captured->status.code() == 255)
    return std::unexpected(std::string("host is unreachable over SSH"));
  return RunResult{kit::lossy_utf8(captured->stdout_bytes), captured->status.code()};
}

std::string_view ssh_failure_name(SshFailure failure) {
  switch (failure) {
    case SshFailure::Auth:
      return "auth";
    case SshFailure::Unreachable:
      return "unreachable";
    case SshFailure::Other:
      break;
  }
  return "other";
}

namespace {

std::string run_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool run_contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (const std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

SshFailure classify_ssh_failure(std::string_view text) {
  const std::string lower = run_ascii_lower(text);
  if (run_contains_any(lower, {"permission denied", "authentication failed", "too many authentication failures",
                               "no supported authentication methods", "host key verification failed",
                               "remote host identification has changed", "incorrect passphrase", "bad passphrase"}))
    return SshFailure::Auth;
  if (run_contains_any(lower, {"could not resolve hostname", "name or service not known", "nodename nor servname",
                               "temporary failure in name resolution", "connection refused", "connection timed out",
                               "operation timed out", "no route to host", "network is unreachable", "host is down",
                               "connection closed by", "connection reset by", "kex_exchange_identification",
                               "timeout, server"}))
    return SshFailure::Unreachable;
  return SshFailure::Other;
}

std::string output_tail_line(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto words = redact_line(line)) {
      for (const std::string& w : *words) {
        if (!joined.empty()) joined.push_back(' ');
        joined += w;
      }
    }
    if (nl == text.size()) break;
    start = nl + 1;
  }
  // keep the last 300 characters, counted as code points (the text is valid UTF-8 here)
  std::size_t chars = 0;
  std::size_t cut = joined.size();
  while (cut > 0 && chars < 300) {
    --cut;
    if ((static_cast<unsigned char>(joined[cut]) & 0xC0) != 0x80) ++chars;
  }
  if (chars == 300 && cut > 0) return joined.substr(cut);
  return joined;
}

std::string output_detail(std::string_view stderr_bytes, bool truncated) {
  const std::string text = kit::lossy_utf8(stderr_bytes);
  if (!truncated) return output_tail_line(text);
  std::size_t i = 0;
  bool found = false;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      found = true;
      break;
    }
    if (c == 0xC2 && i + 1 < text.size()) {  // U+0080..U+009F
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        found = true;
        ++i;
        break;
      }
    }
    ++i;
  }
  const std::string rest = found ? text.substr(i + 1) : std::string();
  std::string line = output_tail_line(rest);
  if (line.empty()) {
    return fmt::format("[detail withheld: output truncated, class={}]", ssh_failure_name(classify_ssh_failure(text)));
  }
  return line;
}

std::string exit_code_text(const spawn_gate::ExitStatus& status) {
  if (auto code = status.code()) return fmt::format("Some({})", *code);
  return "None";
}

}  // namespace transport
