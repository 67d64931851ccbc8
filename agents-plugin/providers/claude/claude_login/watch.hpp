// What a sign-in's watcher does while the login program runs: poll it until
// it ends (killing it at the time limit), verify the credential a few times,
// scan Claude Code's output for a rejected code or a failure, and hand the
// prompts of the Codex and Muse programs to the page when their sign-in is
// still the current one of its key.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agents-plugin/providers/claude/claude_login/session.hpp"
#include "app/api/app.hpp"
#include "kit/pty/pty.hpp"

namespace claude_login {

// The watcher's waits; a test shortens them.
struct WatchLimits {
  std::chrono::milliseconds poll{250};         // between two polls of the program
  std::chrono::milliseconds limit{600'000};    // the program is killed after this long
  int checks = 6;                              // credential checks at most
  std::chrono::milliseconds check_gap{800};    // between two checks
  // Words the program prints after a code, none of them an answer the scan
  // knows, end the wait for the code's answer this long after they came.
  std::chrono::milliseconds answer_wait{5'000};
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

// The wait for the program's answer to the last code typed: its words after
// the code, once `wait` has passed after the first of them with no answer
// the scan knows (a known one is reported by the scan and ends the wait).
// Claude Code answers a code it cannot use in words of its own ("That
// doesn't look like the full code…") and asks again; the page must not
// go on checking the code for good. Output before any code is no answer.
class AnswerWait {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AnswerWait(std::chrono::milliseconds wait) : wait_(wait) {}
  // Output read at `now`, `codes` codes typed so far, `known` when the scan
  // found a known answer in it.
  void output(std::string_view chunk, std::uint64_t codes, bool known, Clock::time_point now);
  // How long the watch may wait for output before `due` has something;
  // none while nothing is waited for.
  std::optional<std::chrono::milliseconds> left(Clock::time_point now) const;
  // The words (escape sequences and control characters taken out, spaces
  // folded, at most 300 characters) once their time has passed; the wait
  // then ends until the next code.
  std::optional<std::string> due(Clock::time_point now);

 private:
  std::chrono::milliseconds wait_;
  std::uint64_t codes_ = 0;                 // the codes typed when output was last read
  std::string words_;                       // the visible text since the last code
  std::optional<Clock::time_point> since_;  // when the first of the words came
  bool answered_ = false;                   // the last code's answer was had
  bool escape_ = false;                     // inside an escape sequence across chunks
  bool osc_ = false;                        // inside an OSC string (up to BEL or ST)
};

// Emits `event` with the JSON `payload` through the application while it is
// there; "the shell is not running" once it has gone.
std::expected<void, std::string> emit_to_page(api::App& app, std::string_view event, std::string_view payload);

// "{"agentId":…,"authed":…,"retryable":…}", the payload of "claude:login";
// with `message`, the program's own words about the code last typed follow
// as "message".
std::string claude_login_payload(std::string_view key, bool authed, bool retryable,
                                 std::optional<std::string_view> message = std::nullopt);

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
