/*
 * Follows a login program until its sign-in is settled and tells the page about it.
 * wait_and_verify polls the process and then checks the credential, while OutputScan and
 * AnswerWait read the program's output chunk by chunk. An answer the scan recognises reaches
 * AnswerWait as `known` and ends its wait; other words after a code come out of `due` once their
 * time has passed. Both classes carry state from chunk to chunk and take no lock of their own.
 * Prompts go out under the session map's mutex, so that only the current sign-in of a key can emit
 * one.
 */
#include "agents-plugin/providers/claude/claude_login/watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/stop_wait/stop_wait.hpp"
#include "json/writer.hpp"
#include "kit/utf8.hpp"

namespace claude_login {

namespace {

// The length of "Invalid code." and of "Login failed:", the shortest texts searched for; a smaller
// buffer cannot hold a match.
constexpr std::size_t kScanFloor = 13;
constexpr std::size_t kScanKeep = 512;
constexpr std::size_t kReasonChars = 200;

// The first `limit` characters of UTF-8 `text`.
std::string cl_first_chars(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  std::size_t chars = 0;
  while (at < text.size() && chars < limit) {
    std::size_t maximal = 1;
    const std::size_t n = kit::utf8_sequence(text.substr(at), maximal);
    // An ill-formed sequence counts as one character and is stepped over whole, so the cut does
    // not split a valid one: a limit of 1 on "éa" keeps the two bytes of "é".
    at += n == 0 ? maximal : n;
    ++chars;
  }
  return std::string(text.substr(0, at));
}

void cl_log_emit_failure(std::string_view event, std::string_view key, std::string_view err) {
  applog::warn(event, fmt::format("agent={} err={}", log_text(key), log_text(err)));
}

}  // namespace

Watched wait_and_verify(const kit::pty::Child& child, const kit::pty::Killer& killer,
                        const std::function<bool()>& verify, const WatchLimits& limits, std::stop_token stop) {
  Watched watched;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto polled = child.try_wait();
    // The poll comes before the stop check, so a program that has already ended goes on to
    // verification even when a stop was requested.
    if (!polled || *polled) break;
    if (stop.stop_requested()) {
      killer.kill();
      (void)child.wait();
      watched.stopped = true;
      return watched;
    }
    if (std::chrono::steady_clock::now() - start >= limits.limit) {
      // Unlike a stop, the time limit still leads to the checks below, so timed_out and authed can
      // both be true.
      watched.timed_out = true;
      killer.kill();
      (void)child.wait();
      break;
    }
    (void)stop_wait::wait_or_stop(stop, limits.poll);
  }
  for (int asked = 0; asked < limits.checks; ++asked) {
    // The first check runs without a gap; with the defaults, six failed checks include five gaps,
    // 4 seconds of waiting. A stop during a gap ends with authed still false.
    if (asked > 0 && !stop_wait::wait_or_stop(stop, limits.check_gap)) {
      watched.stopped = true;
      return watched;
    }
    watched.authed = verify();
    if (watched.authed) break;
  }
  return watched;
}

OutputScan::Found OutputScan::feed(std::string_view chunk) {
  Found found;
  // Chunks are joined before searching, so a marker split between two reads is still found.
  buffer_.append(chunk);
  if (buffer_.size() < kScanFloor) return found;
  // A rejected code is looked for first and wins when the buffer also holds a failure line.
  if (buffer_.find("Invalid code.") != std::string::npos) {
    found.code_rejected = true;
    buffer_.clear();
    return found;
  }
  // Claude Code 2.1 says "Couldn't log in:" where older ones say "Login failed:".
  for (const std::string_view marker : {std::string_view("Login failed:"), std::string_view("Couldn't log in:")}) {
    const std::size_t at = buffer_.find(marker);
    if (at == std::string::npos) continue;
    const std::size_t from = at + marker.size();
    const std::size_t end = buffer_.find_first_of("\r\n", from);
    // The cut at a line end or at the buffer's end works on bytes, so the reason is made valid
    // UTF-8 before it is trimmed and shortened.
    const std::string reason = kit::lossy_utf8(
        std::string_view(buffer_).substr(from, end == std::string::npos ? std::string::npos : end - from));
    const std::string cut = cl_first_chars(kit::trim_white_space(reason), kReasonChars);
    // With nothing after the marker yet, the buffer stays, so that the reason can arrive in a
    // later chunk.
    if (!cut.empty()) {
      found.cli_error = cut;
      buffer_.clear();
      return found;
    }
  }
  if (buffer_.size() > kScanKeep) buffer_.erase(0, buffer_.size() - kScanKeep);
  return found;
}

void AnswerWait::output(std::string_view chunk, std::uint64_t codes, bool known, Clock::time_point now) {
  // A changed count means a new code was typed: words and timing of the previous one are dropped,
  // and this chunk already counts towards the new answer.
  if (codes != codes_) {
    codes_ = codes;
    words_.clear();
    since_.reset();
    answered_ = false;
  }
  if (codes_ == 0 || answered_) return;
  if (known) {
    words_.clear();
    since_.reset();
    answered_ = true;
    return;
  }
  // The visible text: CSI and OSC sequences and other escapes dropped,
  // control characters and runs of spaces folded into one space.
  for (const char c : chunk) {
    const auto u = static_cast<unsigned char>(c);
    if (osc_) {
      if (u == 0x07) osc_ = false;
      else if (u == 0x1b) escape_ = true, osc_ = false;  // ESC \ ends it
      continue;
    }
    // The state outlives the chunk, so a sequence cut between two reads is still removed. ESC[31m
    // ends at "m", the first byte from 0x40 to 0x7e after the bracket.
    if (escape_) {
      if (u == ']') osc_ = true, escape_ = false;
      else if (u == '[') continue;  // CSI: parameters follow
      else if (u >= 0x40 && u <= 0x7e) escape_ = false;
      continue;
    }
    if (u == 0x1b) {
      escape_ = true;
      continue;
    }
    if (u < 0x20 || u == 0x7f || c == ' ') {
      // Leading blanks are dropped and runs become one space: "Try", a line end, two spaces and
      // "again" give "Try again".
      if (!words_.empty() && words_.back() != ' ') words_ += ' ';
      continue;
    }
    // The clock starts at the first visible character, not at blanks or escapes, and later output
    // does not restart it.
    if (!since_) since_ = now;
    words_ += c;
  }
}

std::optional<std::chrono::milliseconds> AnswerWait::left(Clock::time_point now) const {
  if (!since_) return std::nullopt;
  const auto gone = std::chrono::duration_cast<std::chrono::milliseconds>(now - *since_);
  // Clamped at zero so that a late caller gets no negative wait; 1200 ms into a wait of 5000
  // leaves 3800.
  return gone >= wait_ ? std::chrono::milliseconds(0) : wait_ - gone;
}

std::optional<std::string> AnswerWait::due(Clock::time_point now) {
  const auto wait = left(now);
  if (!wait || wait->count() > 0) return std::nullopt;
  std::string words = cl_first_chars(kit::trim_white_space(kit::lossy_utf8(words_)), 300);
  words_.clear();
  since_.reset();
  // Marks the code as answered, so further output is ignored and the same words are not reported
  // twice, until the code count changes.
  answered_ = true;
  if (words.empty()) return std::nullopt;
  return words;
}

std::expected<void, std::string> emit_to_page(api::App& app, std::string_view event, std::string_view payload) {
  // Preset to the error, which stands if the call below does not run the lambda.
  api::Result<> emitted = std::unexpected(std::string("the shell is not running"));
  (void)app.presence()->with([&] { emitted = app.emit(event, payload); });
  return emitted;
}

namespace {

// {"agentId":<key>, …the members `fill` writes…} as JSON text.
template <class Fill>
std::string cl_keyed_payload(std::string_view key, Fill&& fill) {
  std::string out;
  out.reserve(128);
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("agentId");
  w.string(key);
  fill(w);
  w.end_object();
  return out;
}

// Emits a prompt of the sign-in (`key`, `generation`) while it is current.
bool cl_emit_current(api::App& app, const SessionMap& map, std::string_view key, std::uint64_t generation,
                     std::string_view event, std::string_view failure_event, const std::string& payload) {
  // The check and the emit are one hold of the map's lock (a leaf: the emit
  // only hands the event on), so a replaced session's reader can never show
  // its prompt after the newer session's.
  std::lock_guard lock(map.mutex);
  const auto it = map.sessions.find(key);
  // The key alone is not enough: a newer sign-in under the same key has another generation.
  if (it == map.sessions.end() || it->second.generation != generation) return false;
  auto emitted = emit_to_page(app, event, payload);
  if (!emitted) cl_log_emit_failure(failure_event, key, emitted.error());
  return emitted.has_value();
}

}  // namespace

std::string claude_login_payload(std::string_view key, bool authed, bool retryable,
                                 std::optional<std::string_view> message) {
  return cl_keyed_payload(key, [&](auto& w) {
    w.key("authed");
    w.boolean(authed);
    w.key("retryable");
    w.boolean(retryable);
    // Without a message the key is left out entirely, not written as null.
    if (message) {
      w.key("message");
      w.string(kit::lossy_utf8(*message));
    }
  });
}

bool emit_prompt(api::App& app, const SessionMap& map, std::string_view key, std::uint64_t generation,
                 const MusePrompt& prompt) {
  const std::string payload = cl_keyed_payload(key, [&](auto& w) {
    w.key("needsCode");
    w.boolean(!prompt.confirm_code.has_value());
    w.key("confirmCode");
    if (prompt.confirm_code) {
      w.string(*prompt.confirm_code);
    } else {
      w.null();
    }
  });
  return cl_emit_current(app, map, key, generation, "muse:login:prompt", "muse_login.emit_failed", payload);
}

bool emit_prompt(api::App& app, const SessionMap& map, std::string_view key, std::uint64_t generation,
                 const CodexPrompt& prompt) {
  const std::string payload = cl_keyed_payload(key, [&](auto& w) {
    w.key("url");
    w.string(prompt.url);
    w.key("code");
    w.string(prompt.code);
    w.key("needsCode");
    w.boolean(false);
    w.key("confirmCode");
    // Repeats `code`, so the page can read confirmCode for both kinds of prompt.
    w.string(prompt.code);
  });
  return cl_emit_current(app, map, key, generation, "codex:login:prompt", "codex_login.emit_failed", payload);
}

}  // namespace claude_login
