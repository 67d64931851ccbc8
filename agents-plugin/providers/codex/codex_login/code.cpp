#include "agents-plugin/providers/codex/codex_login/code.hpp"

#include <vector>

#include "agents-plugin/providers/muse/muse_login/prompt.hpp"
#include "kit/utf8.hpp"

namespace codex_login {

namespace {

bool cc_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool cc_strip(char c) {
  constexpr std::string_view stripped = ",.!\"'():;?[]";
  return stripped.find(c) != std::string_view::npos;
}

bool cc_is_code(std::string_view word) {
  if (word.size() < 4 || word.size() > 32) return false;
  bool letter = false;
  bool digit = false;
  bool hyphen = false;
  for (const char c : word) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '-') {
      hyphen = true;
    } else {
      return false;
    }
  }
  return hyphen || (word.size() > 5 && letter && digit);
}

bool cc_has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool cc_code_line(std::string_view lower) {
  if (!cc_has(lower, "code") || cc_has(lower, "https://")) return false;
  for (const std::string_view verb : {"enter", "confirm", "device", "type", "input"}) {
    if (cc_has(lower, verb)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> code_in_words(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && cc_space(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !cc_space(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    while (!word.empty() && cc_strip(word.front())) word.remove_prefix(1);
    while (!word.empty() && cc_strip(word.back())) word.remove_suffix(1);
    if (cc_is_code(word)) return std::string(word);
    i = end;
  }
  return std::nullopt;
}

std::optional<std::string> scan_code(std::string_view text) {
  bool code_may_follow = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    // The last line may still be arriving: a code is never taken from it
    // (half a code would be reported first).
    if (i == text.size()) break;
    const std::string_view line = text.substr(start, i - start);
    start = i + 1;
    // A code line is read as one even after an earlier code line: Codex's
    // device page says "device code" before "Enter this one-time code", and
    // "one-time" is no code.
    const std::string lower = muse_login::ascii_lower(line);
    if (!cc_code_line(lower)) {
      if (code_may_follow) {
        if (auto code = code_in_words(line)) return code;
      }
      continue;
    }
    // ASCII lower-casing keeps every byte where it was.
    if (auto code = code_in_words(line.substr(lower.find("code") + 4))) return code;
    code_may_follow = true;
  }
  return std::nullopt;
}

std::optional<std::string> CodeReader::feed(std::string_view chunk) {
  window_.append(chunk);
  if (window_.size() > kWindow) window_.erase(0, window_.size() - kWindow);
  std::optional<std::string> code = scan_code(kit::lossy_utf8(window_));
  if (!code || *code == last_) return std::nullopt;
  last_ = *code;
  return code;
}

}  // namespace codex_login
