// What a sign-in's watcher does while the login program runs: poll it until
// it ends (killing it at the time limit), verify the credential a few times,
// scan Claude Code's output for a rejected code or a failure, and hand the
// prompts of the Codex and Muse programs to the page when their sign-in is
// still the current one of its key.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agents-plugin/providers/claude_login/session.hpp"
#include "app/api/app.hpp"
#include "kit/pty/pty.hpp"

namespace claude_login {

// The watcher's waits; a test shortens them.
struct WatchLimits {
  std::chrono::milliseconds poll{250};         // between two polls of the program
  std::chrono::milliseconds limit{600'000};    // the program is killed after this long
  int checks = 6;                              // credential checks at most
  std::chrono::milliseconds check_gap{800};    // between two checks
};

struct Watched {
  bool authed = false;
  bool timed_out = false;
  bool stopped = false;  // the stop was requested: the program was killed, nothing verified
};

// Polls `child` (a failed poll counts as ended) every `limits.poll` until it
// ends; at `limits.limit` kills it with `killer` and waits for it. Then asks
// `verify` until it answers true, at most `limits.checks` times
// `limits.check_gap` apart. A stop request kills the program and ends at once.
Watched wait_and_verify(const kit::pty::Child& child, const kit::pty::Killer& killer,
                        const std::function<bool()>& verify, const WatchLimits& limits, std::stop_token stop);

// Claude Code's terminal output as the output watch reads it, chunk by chunk.
class OutputScan {
 public:
  struct Found {
    bool code_rejected = false;             // "Invalid code." was printed
    std::optional<std::string> cli_error;   // the reason after "Login failed:" or "Couldn't log in:"
  };
  // Appends `chunk` and reports what the text holds now; a report empties
  // the text. Fewer than 13 bytes are only kept; past 512 bytes without a
  // report only the last 512 stay.
  Found feed(std::string_view chunk);

 private:
  std::string buffer_;
};

// Emits `event` with the JSON `payload` through the application while it is
// there; "the shell is not running" once it has gone.
std::expected<void, std::string> emit_to_page(api::App& app, std::string_view event, std::string_view payload);

// "{"agentId":…,"authed":…,"retryable":…}", the payload of "claude:login".
std::string claude_login_payload(std::string_view key, bool authed, bool retryable);

// What the Muse login program asked (its confirmation code, if it showed
// one) and what the Codex one printed (the address and the device code).
struct MusePrompt {
  std::optional<std::string> confirm_code;
};
struct CodexPrompt {
  std::string url;
  std::string code;
};

// Hands a prompt to the page when the sign-in (`key`, `generation`) is still
// the current one in `map`; a cancelled or replaced one emits nothing.
// Events: "muse:login:prompt" {agentId, needsCode: no code given,
// confirmCode: the code or null}; "codex:login:prompt" {agentId, url, code,
// needsCode: false, confirmCode: the code}. A failed emit is logged
// "muse_login.emit_failed" / "codex_login.emit_failed". True when emitted.
bool emit_prompt(api::App& app, const SessionMap& map, std::string_view key, std::uint64_t generation,
                 const MusePrompt& prompt);
bool emit_prompt(api::App& app, const SessionMap& map, std::string_view key, std::uint64_t generation,
                 const CodexPrompt& prompt);

}  // namespace claude_login
