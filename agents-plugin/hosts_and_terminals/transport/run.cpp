#include "agents-plugin/hosts_and_terminals/transport/run.hpp"

#include <array>
#include <cctype>
#include <initializer_list>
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

std::expected<subprocess::Captured, std::string> run_with_budget(spawn_gate::Command& command,
                                                                 std::optional<std::string_view> stdin_bytes,
                                                                 const subprocess::CaptureBudget& budget,
                                                                 std::string_view label) {
  auto captured = subprocess::capture_until(command, stdin_bytes, budget);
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

constexpr std::array<std::string_view, 12> kRunNoisePrefixes = {
    "ssh:", "Warning:", "Connection to ", "Connection closed by ", "Connection reset by ",
    "Received disconnect from ", "Disconnected from ", "Shared connection to ", "Timeout, ",
    "client_loop:", "kex_exchange_identification:", "packet_write_wait:"};

constexpr std::array<std::string_view, 11> kRunSecretKeywords = {
    "token", "secret", "passw", "pwd", "auth", "cookie", "credential", "key", "signature", "bearer", "private"};

constexpr std::string_view kRunRedacted = "***REDACTED***";
constexpr std::string_view kRunRedactedHost = "<redacted-host>";
constexpr std::string_view kRunPunct = "'\"`()[]{}<>,;:.";
constexpr std::string_view kRunValueEnd = "&;,\"'`)]}>";

bool run_is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool run_is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string_view run_trim_punct(std::string_view s) {
  while (!s.empty() && kRunPunct.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kRunPunct.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> run_base64_body(std::string_view s, std::size_t min) {
  std::size_t pad = 0;
  while (!s.empty() && s.back() == '=') {
    s.remove_suffix(1);
    ++pad;
  }
  if (pad > 2 || s.size() < min) return std::nullopt;
  for (const char c : s) {
    if (!run_is_alnum(c) && c != '+' && c != '/' && c != '-' && c != '_') return std::nullopt;
  }
  return s;
}

bool run_looks_like_secret(std::string_view s, std::size_t min) {
  if (s.size() == 36) {
    bool uuid = true;
    for (std::size_t i = 0; i < s.size() && uuid; ++i) {
      uuid = (i == 8 || i == 13 || i == 18 || i == 23) ? s[i] == '-' : run_is_hex(s[i]);
    }
    if (uuid) return true;
  }
  {
    std::size_t parts = 0;
    bool jwt = true;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = s.find('.', start);
      const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      ++parts;
      if (part.size() < 8) jwt = false;
      for (const char c : part) {
        if (!run_is_alnum(c) && c != '-' && c != '_') jwt = false;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (jwt && parts == 3) return true;
  }
  if (s.size() >= min) {
    bool hex = true;
    for (const char c : s) hex = hex && run_is_hex(c);
    if (hex) return true;
  }
  if (auto body = run_base64_body(s, min); body && body->front() != '/') {
    bool lower = false, upper = false, digit = false;
    for (const char c : *body) {
      lower = lower || (c >= 'a' && c <= 'z');
      upper = upper || (c >= 'A' && c <= 'Z');
      digit = digit || (c >= '0' && c <= '9');
    }
    if (lower && upper && digit) return true;
  }
  return false;
}

bool run_is_auth_scheme(std::string_view word) {
  const std::string lower = run_ascii_lower(run_trim_punct(word));
  return lower == "basic" || lower == "bearer";
}

bool run_secret_key(std::string_view key) {
  const std::string lower = run_ascii_lower(key);
  for (const std::string_view k : kRunSecretKeywords) {
    if (lower.find(k) != std::string::npos) return true;
  }
  return false;
}

bool run_ipv4_in(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && !(word[i] >= '0' && word[i] <= '9')) ++i;
  if (i == word.size()) return false;
  std::size_t end = i;
  while (end < word.size() && ((word[end] >= '0' && word[end] <= '9') || word[end] == '.')) ++end;
  const std::string_view run = word.substr(i, end - i);
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = run.find('.', start);
    const std::string_view part = run.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool run_host_like(std::string_view word) {
  if (word.find("://") != std::string_view::npos) return true;
  const std::size_t at = word.find('@');
  if (at != std::string_view::npos) {
    bool before = false, after = false;
    for (std::size_t i = 0; i < at; ++i) before = before || run_is_alnum(word[i]) || static_cast<unsigned char>(word[i]) >= 0x80;
    for (std::size_t i = at + 1; i < word.size(); ++i)
      after = after || run_is_alnum(word[i]) || static_cast<unsigned char>(word[i]) >= 0x80;
    if (before && after) return true;
  }
  return run_ipv4_in(word);
}

enum class RunScan { Ordinary, NextSecret, RestOfLine, RestDropped };

// The word's key=value or key:value with a secret key: the key and separator
// kept, the value replaced. A secret key followed by ":" ends the line: its
// value (in the word, or the next word) is replaced, everything after dropped.
std::string run_rewrite_key_value(std::string_view word, RunScan& scan) {
  scan = RunScan::Ordinary;
  const std::size_t sep = word.find_first_of("=:");
  if (sep == std::string_view::npos) return std::string(word);
  if (word[sep] == ':' && word.substr(sep).starts_with("://")) return std::string(word);
  std::size_t k = sep;
  while (k > 0 && (word[k - 1] == '"' || word[k - 1] == '\'' || word[k - 1] == '`')) --k;
  std::size_t start = k;
  while (start > 0 && (run_is_alnum(word[start - 1]) || word[start - 1] == '-' || word[start - 1] == '.' ||
                       word[start - 1] == '_'))
    --start;
  std::string_view key = word.substr(start, k - start);
  while (!key.empty() && key.front() == '-') key.remove_prefix(1);
  if (key.empty() || !run_secret_key(key)) return std::string(word);
  if (sep + 1 == word.size()) {
    scan = word[sep] == ':' ? RunScan::RestOfLine : RunScan::NextSecret;
    return std::string(word);
  }
  std::string out(word.substr(0, sep + 1));
  if (word[sep] == ':') {
    scan = RunScan::RestDropped;
    out += kRunRedacted;
    return out;
  }
  std::size_t value_end = word.find_first_of(kRunValueEnd, sep + 2);
  if (value_end == std::string_view::npos) value_end = word.size();
  if (word[sep + 1] == '"' || word[sep + 1] == '\'') out.push_back(word[sep + 1]);
  out += kRunRedacted;
  out += word.substr(value_end);
  return out;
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

std::optional<std::vector<std::string>> redact_line(std::string_view line) {
  std::size_t lead = 0;
  while (lead < line.size() && std::isspace(static_cast<unsigned char>(line[lead]))) ++lead;
  const std::string_view rest = line.substr(lead);
  for (const std::string_view prefix : kRunNoisePrefixes) {
    if (rest.starts_with(prefix)) return std::nullopt;
  }
  std::vector<std::string> out;
  bool redact_next = false;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i == rest.size()) break;
    std::size_t end = i;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    const std::string_view word = rest.substr(i, end - i);
    i = end;
    if (redact_next) {
      out.emplace_back(kRunRedacted);
      redact_next = false;
      continue;
    }
    if (run_is_auth_scheme(word)) {
      out.emplace_back(word);
      redact_next = true;
      continue;
    }
    if (run_host_like(word)) {
      out.emplace_back(kRunRedactedHost);
      continue;
    }
    RunScan scan = RunScan::Ordinary;
    std::string rewritten = run_rewrite_key_value(word, scan);
    if (scan == RunScan::Ordinary && run_looks_like_secret(run_trim_punct(rewritten), 32)) rewritten = kRunRedacted;
    out.push_back(std::move(rewritten));
    if (scan == RunScan::NextSecret) redact_next = true;
    if (scan == RunScan::RestDropped) break;
    if (scan == RunScan::RestOfLine) {
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      if (i < rest.size()) out.emplace_back(kRunRedacted);
      break;
    }
  }
  return out;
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
