/*
 * Turns raw terminal output into prompt states. PromptReader::feed appends each read to a bounded
 * window, repairs its UTF-8, strips the escapes and has scan_prompt judge the whole window again,
 * so a prompt split over several reads is still recognised. What was reported last is kept between
 * calls and decides whether a state is passed on.
 */
#include "agents-plugin/providers/muse/muse_login/prompt.hpp"

#include <vector>

#include "kit/utf8.hpp"

namespace muse_login {

namespace {

std::vector<std::string_view> pr_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The index runs one past the end so that the unfinished tail is pushed too. "a\r\nb" gives "a",
  // "" and "b", and text that ends in a newline gives an empty last line.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool pr_code_word(std::string_view word) {
  if (word.size() < 4 || word.size() > 32) return false;
  for (const char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      out.push_back(text[i++]);
      continue;
    }
    if (i + 1 >= text.size()) break;  // a lone ESC at the end
    const char kind = text[i + 1];
    i += 2;
    if (kind == ']') {
      while (i < text.size()) {
        if (text[i] == '\a') {
          ++i;
          break;
        }
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    } else if (kind == '[') {
      while (i < text.size()) {
        const char c = text[i++];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '~') break;
      }
    }
  }
  return out;
}

PromptState scan_prompt(std::string_view text) {
  const std::vector<std::string_view> lines = pr_lines(text);
  PromptState state;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string lower = ascii_lower(lines[i]);
    if (lower.find("confirm this code") != std::string::npos) {
      // The last line may still be arriving: a code is never taken from it.
      for (std::size_t j = i + 1; j + 1 < lines.size(); ++j) {
        const std::string_view next = kit::trim_white_space(lines[j]);
        // Blank lines are passed over; the first line with text decides, and if it is no code word
        // the state stays as it was.
        if (next.empty()) continue;
        if (pr_code_word(next)) state = PromptState{PromptState::Kind::code, std::string(next)};
        break;
      }
    } else if (lower.find("https://") != std::string::npos) {
      // A line with an address is not taken as a request to paste, even when it says "enter the
      // code at".
      continue;
    } else if (lower.find("code") != std::string::npos &&
               (lower.find("paste") != std::string::npos || lower.find("enter") != std::string::npos)) {
      state = PromptState{PromptState::Kind::awaiting, {}};
    }
  }
  return state;
}

std::optional<PromptState> PromptReader::feed(std::string_view chunk) {
  window_.append(chunk);
  // The cut may fall inside a character or an escape sequence; lossy_utf8 runs first to deal with
  // broken bytes.
  if (window_.size() > kWindow) window_.erase(0, window_.size() - kWindow);
  PromptState state = scan_prompt(strip_escapes(kit::lossy_utf8(window_)));
  // A window without a prompt leaves last_ alone, so the same code showing up again later is not
  // reported twice.
  if (state.kind == PromptState::Kind::none || state == last_) return std::nullopt;
  last_ = state;
  return state;
}

}  // namespace muse_login
